/*
 * Exercises the policy loader, from the check on a file name up to the reading of a whole folder.
 * Tests either hand YAML text to load_text under a made-up file name, or write files into a
 * TempDir of their own and load those. They then compare the parsed policy, the error kind or the
 * error text, often word for word, so rewording a message breaks them. load_dir and load_user_dir
 * are held to opposite treatments of a bad entry: the first fails as a whole, the second keeps
 * what loads and turns the rest into warnings.
 */
#include "policy/loader.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::policy {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::FailsWithKind;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::StrEq;
using Kind = PolicyError::Kind;

// Names no mode, so it is judged as gated, and a gated policy must state its precedence. Tests
// about names and folders use it so that the content cannot be the cause of a refusal.
const std::string kMinimal = "precedence: block-wins\nallowed: ['^show ']\n";

// The error text of a folder read; gMock's matchers cannot describe its value type.
std::string error_of(const std::expected<std::vector<VendorPolicyPair>, PolicyError>& r) {
    // The marker keeps a test that loads by mistake from calling error() on a result that holds
    // none; the comparison fails and prints "<loaded>" instead.
    return r ? "<loaded>" : r.error().message();
}

// Keeps the order and the duplicates of the pairs, so ElementsAre on the result checks the load
// order too. The tags are copied into strings because callers pass temporaries such as
// *load_dir(...).
std::vector<std::string> tags(const std::vector<VendorPolicyPair>& pairs) {
    std::vector<std::string> out;
    for (const auto& [vendor, policy] : pairs) out.emplace_back(vendor.tag());
    return out;
}

TEST(PolicyFileName, OnlyTheLowerCaseYamlExtension) {
    for (const char* name : {"junos.yaml", ".hidden.yaml", "a.b.yaml", "Junos.yaml"})
        EXPECT_TRUE(is_policy_file_name(name)) << name;
    // `.yaml` ends in the extension but has no stem left to name a vendor, while `.hidden.yaml`
    // above passes with the stem `.hidden`.
    for (const char* name :
         {"junos.YAML", "junos.yml", "junos.yaml.bak", "junos.yaml~", ".yaml", "yaml", "junos"})
        EXPECT_FALSE(is_policy_file_name(name)) << name;
}

TEST(LoadFile, VendorFromTheStem) {
    TempDir dir;
    write_file(dir / "Junos.yaml", kMinimal);
    write_file(dir / "cisco_nxos.yaml", kMinimal);
    write_file(dir / "unknown.yaml", kMinimal);
    write_file(dir / "acme_os.yaml", kMinimal);
    // The tag keeps the spelling of the stem, capital included. The next two lines show a second
    // name, cisco_nxos, resolving to the nxos vendor, and a stem no table needs to know, acme_os,
    // being accepted as it stands.
    EXPECT_EQ(load_file(dir / "Junos.yaml")->first.tag(), "Junos");
    EXPECT_EQ(load_file(dir / "cisco_nxos.yaml")->first, Vendor::from_tag("nxos"));
    EXPECT_EQ(load_file(dir / "acme_os.yaml")->first.tag(), "acme_os");
    // Refused before the file is read: it does not even need to exist.
    EXPECT_THAT(load_file(dir / "unknown.yaml"),
                FailsWith(StrEq("policy file " + (dir / "unknown.yaml").string() +
                                ": unknown vendor stem \"unknown\"")));
    // The folder `gone` does not exist, so reading first would give a read error; getting
    // vendor_stem proves the stem is checked before the disk is touched.
    EXPECT_THAT(load_file(dir / "gone" / "unknown.yaml"), FailsWithKind(Kind::vendor_stem));
    EXPECT_THAT(load_file(dir / "nope.yaml"),
                FailsWith(StrEq("policy file " + (dir / "nope.yaml").string() +
                                " could not be read: No such file or directory")));
}

TEST(LoadFile, OddFilesAreRefusedWithoutHanging) {
    TempDir dir;
    // Opening a FIFO for reading normally blocks until a writer appears, and none comes here. The
    // loader has to look at the file type first, or this test hangs instead of failing.
    ASSERT_EQ(::mkfifo((dir / "fifo.yaml").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.yaml");
    // The filler is a YAML comment as long as the limit itself, so together with kMinimal the file
    // is over the limit yet still valid YAML. Size is the only ground for refusing it.
    write_file(dir / "big.yaml", kMinimal + "# " + std::string(kPolicyFileLimit, 'x') + "\n");
    // Byte 0xE9 opens a three-byte UTF-8 sequence, but a newline follows instead of a continuation
    // byte, so the text is not valid UTF-8.
    write_file(dir / "latin1.yaml", "precedence: block-wins\nwarning: caf\xe9\n");
    // A link to a device that yields bytes without end: the type that counts is that of the
    // target, not of the link.
    fs::create_symlink("/dev/zero", dir / "zero.yaml");
    write_file(dir / "real.yaml", kMinimal);
    fs::create_symlink(dir / "real.yaml", dir / "link.yaml");

    EXPECT_THAT(load_file(dir / "fifo.yaml"), FailsWith(HasSubstr("could not be read: not a regular file")));
    EXPECT_THAT(load_file(dir / "zero.yaml"), FailsWith(HasSubstr("could not be read: not a regular file")));
    EXPECT_THAT(load_file(dir / "folder.yaml"), FailsWith(HasSubstr("could not be read: Is a directory")));
    EXPECT_THAT(load_file(dir / "big.yaml"), FailsWith(HasSubstr("larger than the limit of 1048576 bytes")));
    EXPECT_THAT(load_file(dir / "latin1.yaml"),
                FailsWith(HasSubstr("could not be read: stream did not contain valid UTF-8")));
    // Links to regular files are followed, and the vendor comes from the name of the link: `link`,
    // not `real`.
    EXPECT_EQ(load_file(dir / "link.yaml")->first.tag(), "link");
}

// The expected text is matched as a prefix, so whatever a message adds after it is left open.
// Positions count from 1: in `canonicalization: {alias: {}}` the key and its colon take 17
// columns, then come a space and the brace, which puts `alias` at column 20.
TEST(LoadText, ParseErrors) {
    struct Case {
        const char* yaml;
        const char* text;  // what follows "failed to parse: "
    } cases[] = {
        {"precedence: block-wins\nallow: []\n",
         "unknown field `allow`, expected one of `mode`, `precedence`, `canonicalization`, `allowed`, "
         "`blocked`, "
         "`pipe_allowed`, `pipe_blocked`, `warning`, `phrasebook` at line 2 column 1"},
        {"precedence: block-wins\ncanonicalization: {alias: {}}\n",
         "unknown field `alias`, expected `aliases` or `pipe_aliases` at line 2 column 20"},
        {"precedence: block-wins\nallowed: []\nallowed: ['.']\n",
         "duplicate entry with key \"allowed\" at line 3 column 1"},
        {"precedence: Block-Wins\n",
         "unknown variant `Block-Wins`, expected `block-wins` or `allow-wins` at line 1 column 13"},
        {"mode: open\nprecedence: block-wins\n",
         "unknown variant `open`, expected `gated` or `unrestricted` at line 1 column 7"},
        {"", "no YAML document in the file"},
        {"# only a comment\n", "no YAML document in the file"},
        {"precedence: block-wins\n---\nprecedence: block-wins\n", "more than one YAML document in the file"},
        // yaml-cpp alone would loop forever on these.
        {",", "more than one YAML document in the file"},
        {"- a\n,b\n", "more than one YAML document in the file"},
        // A null item is refused, never read as an empty pattern.
        {"precedence: block-wins\nallowed:\n  - '^show '\n  -\n", "invalid type: null, expected a string"},
        {"precedence: block-wins\nallowed: ~\n", "invalid type: null, expected a sequence"},
        {"precedence: block-wins\nallowed: '^show'\n", "invalid type: string \"^show\", expected a sequence"},
        {"[1, 2]\n", "invalid type: sequence, expected struct PolicyFile"},
        {"precedence: block-wins\ncanonicalization: [a]\n",
         "invalid type: sequence, expected struct Canonicalization"},
        {"precedence: block-wins\nallowed: [[a]]\n", "invalid type: sequence, expected a string"},
        {"precedence: [block-wins\n", "end of sequence flow not found"},
        {"%YAML 2.0\n---\nprecedence: block-wins\n", "YAML major version too large"},
    };
    for (const auto& c : cases) {
        auto r = load_text("junos.yaml", c.yaml);
        EXPECT_THAT(r, FailsWithKind(Kind::parse)) << c.yaml;
        EXPECT_THAT(r,
                    FailsWith(StartsWith(std::string("policy file junos.yaml failed to parse: ") + c.text)))
            << c.yaml;
    }
}

// Without a `mode:` the file is judged as gated. `{}`, `~` and a bare `---` count as documents
// with no fields and so reach the precedence rule, whereas the empty text in ParseErrors is no
// document at all.
TEST(LoadText, ModeRules) {
    const std::string unrestricted =
        "policy file junos.yaml schema: mode: unrestricted requires a non-empty `warning:` field";
    const std::string gated =
        "policy file junos.yaml schema: mode: gated requires `precedence:` (block-wins or allow-wins)";
    EXPECT_THAT(load_text("junos.yaml", "mode: unrestricted\n"), FailsWith(StrEq(unrestricted)));
    // The doubled backslashes leave the escapes for YAML to decode. A warning made up of spaces, a
    // no-break space and a tab counts as empty.
    EXPECT_THAT(load_text("junos.yaml", "mode: unrestricted\nwarning: \" \\u00a0\\t\"\n"),
                FailsWith(StrEq(unrestricted)));
    EXPECT_THAT(load_text("junos.yaml", "{}"), FailsWith(StrEq(gated)));
    EXPECT_THAT(load_text("junos.yaml", "~"), FailsWith(StrEq(gated)));
    EXPECT_THAT(load_text("junos.yaml", "---\n"), FailsWith(StrEq(gated)));
    EXPECT_THAT(load_text("junos.yaml", "allowed: ['^show']\nwarning: hi\n"), FailsWith(StrEq(gated)));

    // Blank space matters only for the emptiness test: the stored warning keeps its outer spaces.
    // The written precedence has no effect in this mode, and the result is block_wins although the
    // file says allow-wins.
    const VendorPolicy open = policy_from("mode: unrestricted\nprecedence: allow-wins\nwarning: ' lab '\n");
    EXPECT_EQ(open.warning, " lab ");
    EXPECT_EQ(open.precedence, Precedence::block_wins);
    // The reverse case: a gated policy drops its warning and keeps its precedence.
    const VendorPolicy gated_with_warning = policy_from("precedence: allow-wins\nwarning: ignored\n");
    EXPECT_EQ(gated_with_warning.warning, std::nullopt);
    EXPECT_EQ(gated_with_warning.precedence, Precedence::allow_wins);
}

// Both lists in the first text hold a bad pattern, and the message names the one from `allowed`.
// The second text shows that the `blocked` one, a look-ahead, is refused on its own as well.
TEST(LoadText, Patterns) {
    EXPECT_THAT(
        load_text("junos.yaml", "precedence: block-wins\nallowed: ['^show', '(show']\nblocked: ['(?=x)']\n"),
        FailsWith(StartsWith("policy file junos.yaml: invalid regex \"(show\": ")));
    EXPECT_THAT(load_text("junos.yaml", "precedence: block-wins\nblocked: ['(?=x)']\n"),
                FailsWith(StartsWith("policy file junos.yaml: invalid regex \"(?=x)\": ")));
    // Unrestricted files compile their lists too.
    EXPECT_THAT(load_text("junos.yaml", "mode: unrestricted\nwarning: w\npipe_blocked: ['a\\']\n"),
                FailsWithKind(Kind::invalid_regex));
    // An empty pattern would match every command.
    EXPECT_THAT(
        load_text("junos.yaml", "precedence: block-wins\nallowed: ['']\n"),
        FailsWith("policy file junos.yaml: invalid regex \"\": an empty pattern would match every command"));
    EXPECT_THAT(load_text("junos.yaml", "precedence: block-wins\nallowed: [\"a\\\"b\\\\\\u0007(\"]\n"),
                FailsWith(StartsWith("policy file junos.yaml: invalid regex \"a\\\"b\\\\\\u{7}(\": ")));

    const VendorPolicy p = policy_from("precedence: block-wins\nallowed: [' show', '^a$']\n");
    ASSERT_EQ(p.allowed.size(), 2u);
    EXPECT_EQ(p.allowed[0].source(), " show");  // not trimmed
}

TEST(LoadText, AnchorsAliasesAndMergeKeys) {
    // `base` is no field of a policy file: refused, with the merging reading's error.
    EXPECT_THAT(load_text("junos.yaml", "base: &base {precedence: allow-wins}\n<<: *base\n"),
                FailsWith(HasSubstr("unknown field `base`")));
    // A key written in the mapping beats the merged one and replaces its list instead of extending
    // it: `blocked` ends up with `^reload` alone, without `^x`. The second merge checks that
    // nested mappings are handled too.
    const VendorPolicy merged = policy_from(R"(
<<: {precedence: allow-wins, allowed: ['^show '], blocked: ['^x']}
blocked: ['^reload']
canonicalization:
  <<: {aliases: {SH: SHOW}}
)");
    EXPECT_EQ(merged.precedence, Precedence::allow_wins);
    ASSERT_EQ(merged.allowed.size(), 1u);
    ASSERT_EQ(merged.blocked.size(), 1u);
    EXPECT_EQ(merged.blocked[0].source(), "^reload");
    EXPECT_EQ(merged.aliases.at("sh"), "show");
}

// Every level from m1 on merges the one before it twice, so following each reference of m39 would
// visit m0 2^39 times, about 550 billion. The loader has to give up with a parse error early
// enough for the test to end.
TEST(LoadText, MergeKeysCannotExpandWithoutBound) {
    std::string yaml = "m0: &m0 {precedence: block-wins}\n";
    // Doubled braces are fmt's escape for a single one; for i = 1 the line reads `m1: &m1 {<<:
    // [*m0, *m0]}`.
    for (int i = 1; i < 40; ++i) yaml += fmt::format("m{}: &m{} {{<<: [*m{}, *m{}]}}\n", i, i, i - 1, i - 1);
    yaml += "<<: *m39\n";
    EXPECT_THAT(load_text("junos.yaml", yaml), FailsWithKind(Kind::parse));
}

TEST(LoadText, AliasesAreLowerCased) {
    const VendorPolicy p =
        policy_from("precedence: block-wins\ncanonicalization:\n  aliases: {SH: SHOW, ΣΗ: ΣΟΣ}\n");
    // Lower-casing has to know Unicode and the position in the word: the last sigma of ΣΟΣ becomes
    // the final form ς, where mapping letter by letter would give σ.
    EXPECT_EQ(p.aliases.size(), 2u);
    EXPECT_EQ(p.aliases.at("sh"), "show");
    EXPECT_EQ(p.aliases.at("ση"), "σος");
    const VendorPolicy twice =
        policy_from("precedence: block-wins\ncanonicalization:\n  aliases: {Sh: Show, sh: show}\n");
    // `Sh` and `sh` differ as YAML keys, so they raise no duplicate error, and they fall together
    // into one entry once lower-cased.
    EXPECT_EQ(twice.aliases.size(), 1u);
    EXPECT_EQ(twice.aliases.at("sh"), "show");
}

TEST(LoadText, PhrasebookCleaning) {
    const std::string sixty(60, 'a');
    std::string threes;
    for (int i = 0; i < 30; ++i) threes += "\u20ac";  // 30 characters, 90 bytes
    const VendorPolicy p = policy_from(fmt::format(R"(
precedence: block-wins
phrasebook:
  - "  show version\t"
  - "`show run`"
  - "[show ip route]"
  - "[ ]"
  - "   "
  - "{0}"
  - "{0}b"
  - "{1}"
  - "a\u0085b\u0007c"
)",
                                                   sixty, threes));
    // Outer blanks, backticks and square brackets are stripped and control characters removed. `[
    // ]` leaves one space, so blanks are trimmed before the brackets go, while a line blank from
    // the start is dropped. Length is counted in bytes: 60 letters stay, 61 go, and so do 30 euro
    // signs, which take 90 bytes.
    EXPECT_THAT(p.phrasebook, ElementsAre("show version", "show run", "show ip route", " ", sixty, "abc"));

    std::string many = "precedence: block-wins\nphrasebook:\n";
    many += "  - \"" + std::string(61, 'x') + "\"\n";
    for (int i = 0; i < 25; ++i) many += fmt::format("  - line {}\n", i);
    const VendorPolicy capped = policy_from(many);
    ASSERT_EQ(capped.phrasebook.size(), kPhrasebookEntries);
    EXPECT_EQ(capped.phrasebook.front(), "line 0");
    EXPECT_EQ(capped.phrasebook.back(), "line 19");
}

TEST(LoadDir, ShippedFolder) {
    TempDir dir;
    EXPECT_THAT(tags(*load_dir(dir / "missing")), IsEmpty());
    EXPECT_THAT(tags(*load_dir(dir.path())), IsEmpty());

    write_file(dir / "junos.yaml", kMinimal);
    write_file(dir / "notes.txt", "not a policy");
    // Broken YAML under the wrong extension: if the loader opened this file, the load below would
    // fail.
    write_file(dir / "junos.yml", "not: [valid");
    write_file(dir / "nxos.yaml", "precedence: allow-wins\n");
    write_file(dir / "cisco_nxos.yaml", kMinimal);
    auto loaded = load_dir(dir.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    // Sorted by name: the two files of one vendor resolve the same on every file system.
    EXPECT_THAT(tags(*loaded), ElementsAre("nxos", "junos", "nxos"));
    // The order is cisco_nxos.yaml, junos.yaml, nxos.yaml. Both files of the one vendor are
    // returned, and the last is the allow-wins one.
    EXPECT_EQ(loaded->back().second.precedence, Precedence::allow_wins);

    write_file(dir / "a_bad.yaml", "precedence: nope\n");
    EXPECT_THAT(error_of(load_dir(dir.path())), StartsWith("policy file " + (dir / "a_bad.yaml").string()));
    // It has to go first: its name sorts before sub.yaml, so its error would hide the one expected
    // next.
    fs::remove(dir / "a_bad.yaml");
    // A folder whose name fits a policy file is an error, not something to pass over.
    fs::create_directory(dir / "sub.yaml");
    EXPECT_THAT(error_of(load_dir(dir.path())),
                StartsWith("policy file " + (dir / "sub.yaml").string() + " could not be read: "));

    write_file(dir / "plain-file", "x");
    EXPECT_EQ(error_of(load_dir(dir / "plain-file")),
              "policy file " + (dir / "plain-file").string() + " could not be read: Not a directory");
}

TEST(LoadUserDir, ProblemsBecomeWarnings) {
    TempDir dir;
    UserLoad none = load_user_dir(dir / "missing");
    EXPECT_THAT(none.policies, IsEmpty());
    EXPECT_THAT(none.warnings, IsEmpty());

    write_file(dir / "junos.yaml", kMinimal);
    write_file(dir / "nxos.yaml", "precedence: sideways\n");
    write_file(dir / "unknown.yaml", kMinimal);
    // By name the entries sort as junos, nxos, sub, unknown, which is the order the warnings below
    // rely on.
    fs::create_directory(dir / "sub.yaml");
    UserLoad r = load_user_dir(dir.path());
    EXPECT_THAT(tags(r.policies), ElementsAre("junos"));
    const std::string nxos = (dir / "nxos.yaml").string();
    EXPECT_THAT(
        r.warnings,
        ElementsAre("skipped user policy " + nxos + ": policy file " + nxos +
                        " failed to parse: unknown variant `sideways`, expected `block-wins` or `allow-wins` "
                        "at line 1 column 13",
                    StartsWith("skipped user policy " + (dir / "sub.yaml").string() + ": policy file "),
                    "skipped user policy " + (dir / "unknown.yaml").string() + ": policy file " +
                        (dir / "unknown.yaml").string() + ": unknown vendor stem \"unknown\""));

    // Even a path that cannot be listed yields a warning and no error, while the missing folder
    // above yields neither.
    write_file(dir / "plain-file", "x");
    EXPECT_THAT(load_user_dir(dir / "plain-file").warnings,
                ElementsAre("user policy directory " + (dir / "plain-file").string() +
                            " could not be read: Not a directory"));
}

}  // namespace
}  // namespace corvane::policy
