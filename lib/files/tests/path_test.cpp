/*
 * Checks the parts of the file library that work on values alone: remote path handling, name
 * rules, error texts, cleaning of detail strings and the JSON form of listings. Most tests walk a
 * table of inputs and expected results, and none needs a server or a file on disk. The path
 * functions treat a path purely as text, so they keep .. components: cancelling them against the
 * name before would give a wrong path where that name is a link.
 */
#include "files/path.hpp"

#include <gtest/gtest.h>

#include "files/error.hpp"
#include "files/sanitize.hpp"
#include "files/types.hpp"

namespace corvane::files {
namespace {

TEST(RemotePath, NormalizeJoinParentBasename) {
    // Repeated and trailing slashes collapse, so "///a//b///" becomes "/a/b", and an empty path
    // becomes ".". A leading "./" is kept.
    const std::pair<const char*, const char*> normalized[] = {
        {"", "."},    {"/", "/"},       {"//", "/"},     {"///a//b///", "/a/b"},
        {"a/", "a"},  {"a//b/", "a/b"}, {"./a/", "./a"}, {"/a/../b", "/a/../b"},
        {"..", ".."}, {"/./", "/."},
    };
    for (const auto& [in, out] : normalized) EXPECT_EQ(path::normalize(in), out) << in;

    // An absolute child replaces the base, an empty child leaves it alone, and the result is
    // normalised: "/a/" with "b/" gives "/a/b".
    const std::tuple<const char*, const char*, const char*> joined[] = {
        {"/home/u", "x", "/home/u/x"},
        {"/", "x", "/x"},
        {"", "x", "x"},
        {"", "", "."},
        {"/a", "/b", "/b"},
        {"/a", "", "/a"},
        {"a", "../b", "a/../b"},
        {"/a/", "b/", "/a/b"},
    };
    for (const auto& [base, child, out] : joined)
        EXPECT_EQ(path::join(base, child), out) << base << " + " << child;

    // The last component is cut off as text, so "/a/.." gives "/a". The root has no parent, and
    // neither has a relative path of one component, since nothing is left to name.
    const std::pair<const char*, std::optional<std::string>> parents[] = {
        {"/a/b/", "/a"},    {"/a", "/"},         {"/..", "/"},         {"./x", "."},
        {"/a/..", "/a"},    {"/", std::nullopt}, {"//", std::nullopt}, {".", std::nullopt},
        {"", std::nullopt}, {"a", std::nullopt}, {"a/", std::nullopt}, {"..", std::nullopt},
    };
    for (const auto& [in, out] : parents) EXPECT_EQ(path::parent(in), out) << in;

    // The root has an empty last component, while an empty path counts as ".", just as normalize
    // makes it.
    const std::pair<const char*, const char*> bases[] = {
        {"/", ""}, {"//", ""}, {"", "."}, {".", "."}, {"/a/b/", "b"}, {"..", ".."}, {"/a/..", ".."},
    };
    for (const auto& [in, out] : bases) EXPECT_EQ(path::basename(in), out) << in;
}

TEST(RemoteName, RulesInOrder) {
    using R = std::optional<NameError>;
    // The order shows where two rules apply: "a/\n" is reported for its separator, not its control
    // character. A backslash counts as a separator too, and the bytes c2 85 are the control
    // character U+0085. The name with a NUL is built with a length, because a plain C string would
    // end at "a" and pass. Names reserved on Windows, such as CON, are accepted.
    const std::pair<std::string, R> cases[] = {
        {"", NameError::empty},         {".", NameError::dot_entry},
        {"..", NameError::dot_entry},   {"...", std::nullopt},
        {".profile", std::nullopt},     {"a/b", NameError::separator},
        {"/", NameError::separator},    {"a\\b", NameError::separator},
        {"a\tb", NameError::control},   {std::string("a\0b", 3), NameError::control},
        {"a\x7f", NameError::control},  {"a\xc2\x85", NameError::control},
        {"a/\n", NameError::separator}, {"CON", std::nullopt},
        {"nul.txt", std::nullopt},      {"a:b", std::nullopt},
        {"a*b", std::nullopt},          {"end.", std::nullopt},
        {"end ", std::nullopt},         {"caf\xc3\xa9", std::nullopt},
    };
    for (const auto& [name, want] : cases) {
        auto got = validate_remote_name(name);
        // An empty optional stands for an accepted name, so acceptance and each kind of refusal
        // compare against the table in the same way.
        EXPECT_EQ(got ? R() : R(got.error()), want) << quoted_name(name);
        // For each name in the table, the check for local writes must come to the same verdict as
        // the remote one.
        EXPECT_EQ(validate_local_write_name(name).has_value(), got.has_value());
    }
}

TEST(FilesErrorText, FixedTexts) {
    EXPECT_EQ(FilesError::invalid_name("a/b", NameError::separator).message(),
              "refusing the name \"a/b\": the name contains a path separator");
    EXPECT_EQ(FilesError::invalid_name("a\nb", NameError::control).message(),
              "refusing the name \"a\\nb\": the name contains a NUL or control character");
    EXPECT_EQ(quoted_name("q\"\\\x01\xc2\x85"), "\"q\\\"\\\\\\u{1}\\u{85}\"");
    EXPECT_EQ(FilesError::limit_exceeded("entries in a recursive upload", 100000).message(),
              "entries in a recursive upload exceeded Corvane's safety limit of 100000");
    EXPECT_EQ(local_err("delete", "/tmp/x", ENOENT).message(),
              "local delete failed for /tmp/x: No such file or directory (os error 2)");
    EXPECT_EQ(FilesError::closed().message(),
              "the file-transfer session is closed \u2014 reconnect to continue");
    EXPECT_EQ(FilesError::cancelled().message(), "transfer cancelled");
    EXPECT_EQ(FilesError::no_file_name("/").message(), "/ has no file name to transfer");
    EXPECT_EQ(FilesError::sftp_start("x").message(), "could not start an SFTP session on this connection: x");
}

TEST(SanitizeDetail, KeepsPrintableAsciiUpTo160) {
    EXPECT_EQ(sanitize_detail(std::string(200, 'a')), std::string(160, 'a'));
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
    // 600 bytes of accented letters come first, yet "ok" survives, so the limit counts the
    // characters kept and not the input read.
    EXPECT_EQ(sanitize_detail(accents + "ok"), "ok");
    // Dropped characters leave no space behind, which is why "one" and "line" run together.
    EXPECT_EQ(sanitize_detail("line one\r\nline two\t!"), "line oneline two!");
}

TEST(ListingJson, KeysInOrderAndNulls) {
    DirListing listing{"/",
                       std::nullopt,
                       {FileEntry{"a", EntryKind::file, 3, 7, "rw-r--r--", std::nullopt},
                        FileEntry{"b", EntryKind::other, std::nullopt, std::nullopt,
                                  perms_of_mode(std::nullopt), std::nullopt}},
                       false};
    // Absent values appear as null instead of being left out, so an entry has the same keys
    // whatever is known about it. An unknown mode gives nine dashes.
    EXPECT_EQ(to_json(listing).dump(),
              R"({"path":"/","parent":null,"entries":[{"name":"a","kind":"file","size":3,"mtime":7,)"
              R"("perms":"rw-r--r--","symlink_target":null},{"name":"b","kind":"other","size":null,)"
              R"("mtime":null,"perms":"---------","symlink_target":null}],"truncated":false})");
    // The modes carry the file type in their upper digits. Only the lowest nine bits reach the
    // text: 0755 becomes rwxr-xr-x.
    EXPECT_EQ(perms_of_mode(0100755), "rwxr-xr-x");
    EXPECT_EQ(perms_of_mode(0104644), "rw-r--r--");
    EXPECT_EQ(kind_of_mode(0120777), EntryKind::symlink);
    // 0010000 is the type of a FIFO, which falls under other.
    EXPECT_EQ(kind_of_mode(0010644), EntryKind::other);
}

}  // namespace
}  // namespace corvane::files
