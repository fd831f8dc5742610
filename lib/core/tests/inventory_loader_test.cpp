#include "core/inventory/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::core::inventory {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr std::string_view kProfile = R"([auth.lab]
username = "admin"
secret = { backend = "keyring", key = "lab" }
)";

std::string device_toml(std::string_view id, std::string_view extra = "") {
    return fmt::format(
        "\n[[device]]\nid = \"{}\"\nhost = \"{}.example\"\nvendor = \"junos\"\nauth = \"lab\"\n{}", id, id,
        extra);
}

std::string with_profile(std::string_view rest) {
    return std::string(kProfile) + std::string(rest);
}

std::string api_session(std::string_view body) {
    return fmt::format("\n[[api_session]]\n{}\n", body);
}

// How a table row sets up the file: the text to write, or something else.
struct Fixture {
    std::string text;
    std::function<fs::path(const TempDir&)> arrange;  // when set, replaces writing `text`
};

struct ErrorCase {
    std::string name;
    InventoryErrorKind kind;
    Fixture fixture;
    // The message, with {path} standing for the loaded path.
    std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

Fixture text(std::string t) {
    return {std::move(t), {}};
}

std::string secret_text(std::string_view source, std::size_t line, std::string_view label) {
    return fmt::format(
        "inline secret-shaped value at {}:{}: matched pattern '{}'. Move secrets to a backend; see "
        "corvane.toml.example.",
        source, line, label);
}

// Every InventoryError that loading and validation raise, each from a file
// that triggers it.
std::vector<ErrorCase> error_cases() {
    using K = InventoryErrorKind;
    const std::string hint(upgrade_hint);
    return {
        {"too_large", K::too_large, text(std::string(4194305, '\n')),
         "inventory file too large: 4194305 bytes (max 4194304)"},
        {"not_found",
         K::not_found,
         {"", [](const TempDir& d) { return d / "missing.toml"; }},
         "inventory file not found: {path}"},
        {"symlink_out_of_folder",
         K::symlink_not_allowed,
         {"",
          [](const TempDir& d) {
              fs::create_directories(d / "cfg");
              write_file(d / "elsewhere.toml", "");
              fs::create_symlink(d / "elsewhere.toml", d / "cfg" / "corvane.toml");
              return d / "cfg" / "corvane.toml";
          }},
         "symlink not allowed: {path} -> {dir}/elsewhere.toml"},
        {"inline_secret_line", K::inline_secret,
         text(with_profile(device_toml("r1", "password = \"hunter2\"\n"))),
         secret_text("{path}", 10, "password = \"...\"")},
        {"inline_secret_structural", K::inline_secret,
         text(with_profile(device_toml("r1") + "\"token\" = \"abc\"\n")),
         secret_text("{path}", 0, "token = \"...\"")},
        {"parse_syntax", K::parse, text("[[device]\nid = \"x\"\n"),
         "TOML parse error at {path}:1: expected ']]' to close the table array header"},
        {"parse_unknown_field", K::parse, text(with_profile(device_toml("r1", "hostname = \"r1\"\n"))),
         "TOML parse error at {path}:10: unknown field `hostname`, expected one of `id`, `host`, `port`, "
         "`vendor`, "
         "`group`, `color`, `tags`, `auth`, `syntax_highlighting`, `quick_copy_paste`, `font_family`, "
         "`font_size`, `bold_color`, `allow_weak_crypto`, `netbox_id`, `jump_via`, `forward_agent`" +
             hint},
        {"parse_wrong_type", K::parse, text(with_profile(device_toml("r1", "port = \"ssh\"\n"))),
         "TOML parse error at {path}:10: invalid type: string at `device[0].port`, expected u16"},
        {"parse_not_utf8", K::parse, text("# caf\xe9\n"),
         "TOML parse error at {path}:0: file is not valid UTF-8 (at byte 5)"},
        {"unknown_auth_profile", K::unknown_auth_profile,
         text(with_profile(device_toml("r1")) +
              device_toml("r2").replace(device_toml("r2").find("\"lab\""), 5, "\"ops\"")),
         "device 'r2' references unknown auth profile 'ops'"},
        {"empty_device_id", K::invalid_device, text(with_profile(device_toml(""))),
         "invalid device definition: device with host '.example' has an empty id"},
        {"empty_device_host", K::invalid_device,
         text(with_profile("[[device]]\nid = \"r1\"\nhost = \"\"\nvendor = \"junos\"\nauth = \"lab\"\n")),
         "invalid device definition: device 'r1' has an empty host"},
        {"port_zero", K::invalid_device, text(with_profile(device_toml("r1", "port = 0\n"))),
         "invalid device definition: device 'r1' has port 0 (must be 1-65535)"},
        {"duplicate_device_id", K::duplicate_device_id,
         text(with_profile(device_toml("r1") + device_toml("r2") + device_toml("r1"))),
         "duplicate device id 'r1' (first at line 6, again at line 18)"},
        {"api_session_empty_id", K::invalid_api_session,
         text(api_session("id = \"\"\nname = \"Lab\"\nvendor = \"unifi\"\nkind = \"site_manager\"\n"
                          "auth = { scheme = \"none\" }")),
         "invalid api session definition: api session with name 'Lab' has an empty id"},
        {"api_session_network_local_host", K::invalid_api_session,
         text(api_session(
             "id = \"u\"\nname = \"U\"\nvendor = \"unifi\"\nkind = \"network_local\"\nhost = \" \"\n"
             "auth = { scheme = \"none\" }")),
         "invalid api session definition: api session 'u' (network_local) needs a non-empty host"},
        {"api_session_connector_console", K::invalid_api_session,
         text(api_session("id = \"u\"\nname = \"U\"\nvendor = \"unifi\"\nkind = \"connector_proxy\"\n"
                          "auth = { scheme = \"none\" }")),
         "invalid api session definition: api session 'u' (connector_proxy) needs a non-empty console_id"},
        {"api_session_needs_secret", K::invalid_api_session,
         text(api_session("id = \"nb\"\nname = \"NetBox\"\nvendor = \"netbox\"\nkind = \"generic\"\n"
                          "base_url = \"https://nb\"\nauth = { scheme = \"bearer\" }")),
         "invalid api session definition: api session 'nb' auth scheme needs a secret, but none is set"},
        {"api_session_generic_base_url", K::invalid_api_session,
         text(api_session("id = \"nb\"\nname = \"NetBox\"\nvendor = \"netbox\"\nkind = \"generic\"\n"
                          "base_url = \"\\u3000 \"\nauth = { scheme = \"none\" }")),
         "invalid api session definition: api session 'nb' is generic but has no base_url"},
        {"api_session_sign_only_secret", K::invalid_api_session,
         text(api_session("id = \"nb\"\nname = \"NetBox\"\nvendor = \"netbox\"\nkind = \"generic\"\n"
                          "base_url = \"https://nb\"\nsecret = { backend = \"ssh_agent\" }")),
         "invalid api session definition: api session 'nb' uses a sign-only key backend (ssh_agent/ssh_key); "
         "an "
         "API key needs a value backend (keyring, op, env, or encrypted_file)"},
        {"duplicate_api_session_id", K::duplicate_api_session_id,
         text(api_session("id = \"u\"\nname = \"A\"\nvendor = \"unifi\"\nkind = \"site_manager\"\n"
                          "auth = { scheme = \"none\" }") +
              api_session("id = \"u\"\nname = \"B\"\nvendor = \"unifi\"\nkind = \"site_manager\"\n"
                          "auth = { scheme = \"none\" }")),
         "duplicate api session id 'u'"},
        {"io_directory",
         K::io,
         {"",
          [](const TempDir& d) {
              fs::create_directories(d / "corvane.toml");
              return d / "corvane.toml";
          }},
         "io error reading {path}: Is a directory"},
        {"io_dangling_link",
         K::io,
         {"",
          [](const TempDir& d) {
              fs::create_symlink("gone.toml", d / "corvane.toml");
              return d / "corvane.toml";
          }},
         "io error reading {path}: No such file or directory"},
        {"unknown_jump_host", K::unknown_jump_host,
         text(with_profile(device_toml("r1", "jump_via = \"bastion\"\n"))),
         "device 'r1' references unknown jump host 'bastion'"},
        {"jump_self_cycle", K::jump_host_cycle, text(with_profile(device_toml("a", "jump_via = \"a\"\n"))),
         "jump-host cycle: a -> a"},
        {"jump_pair_cycle", K::jump_host_cycle,
         text(with_profile(device_toml("a", "jump_via = \"b\"\n") + device_toml("b", "jump_via = \"a\"\n"))),
         "jump-host cycle: a -> b -> a"},
        {"jump_chain_too_deep", K::jump_chain_too_deep,
         text(with_profile(device_toml("a", "jump_via = \"b\"\n") + device_toml("b", "jump_via = \"c\"\n") +
                           device_toml("c", "jump_via = \"d\"\n") + device_toml("d", "jump_via = \"e\"\n") +
                           device_toml("e", "jump_via = \"f\"\n") + device_toml("f"))),
         "jump-host chain starting at device 'a' exceeds the maximum depth of 4: a -> b -> c -> d -> e -> f"},
    };
}

std::string fill(std::string message, const fs::path& path, const TempDir& dir) {
    auto replace_all = [&](std::string_view key, const std::string& value) {
        for (std::size_t at; (at = message.find(key)) != std::string::npos;)
            message.replace(at, key.size(), value);
    };
    replace_all("{path}", path.string());
    replace_all("{dir}", fs::canonical(dir.path()).string());
    return message;
}

class LoadErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LoadErrors, RaisesTheVariantWithItsText) {
    const ErrorCase& c = GetParam();
    TempDir dir;
    fs::path path = dir / "corvane.toml";
    if (c.fixture.arrange)
        path = c.fixture.arrange(dir);
    else
        write_file(path, c.fixture.text);

    const auto result = load(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), fill(c.message, path, dir));
}

INSTANTIATE_TEST_SUITE_P(EveryTemplate, LoadErrors, ::testing::ValuesIn(error_cases()),
                         [](const auto& row) { return row.param.name; });

TEST(Load, ValidFileGivesItsRecords) {
    TempDir dir;
    write_file(
        dir / "corvane.toml",
        "groups = []\n" +
            with_profile(device_toml("bastion") +
                         device_toml("r1", "jump_via = \"bastion\"\ntags = [\"core\"]\n")) +
            api_session("id = \"nb\"\nname = \"NetBox\"\nvendor = \"netbox\"\nkind = \"generic\"\n"
                        "base_url = \"https://nb\"\nsecret = { backend = \"env\", var = \"NB_TOKEN\" }"));
    const auto file = load(dir / "corvane.toml");
    ASSERT_THAT(file, Succeeds());
    ASSERT_EQ(file->device.size(), 2u);
    EXPECT_EQ(file->device[1].jump_via, "bastion");
    EXPECT_EQ(file->device[1].tags, std::vector<std::string>{"core"});
    ASSERT_EQ(file->api_session.size(), 1u);
    EXPECT_EQ(file->api_session[0].auth, default_auth_scheme());
    EXPECT_EQ(file->auth.at("lab").secret, SecretRef(secret::Keyring{"lab"}));
}

TEST(Load, EmptyFileIsAnEmptyInventory) {
    TempDir dir;
    write_file(dir / "corvane.toml", "");
    const auto file = load(dir / "corvane.toml");
    ASSERT_THAT(file, Succeeds());
    EXPECT_EQ(*file, InventoryFile{});
}

// A valid inventory padded with a comment to exactly `size` bytes.
std::string inventory_of_size(std::size_t size) {
    std::string body = with_profile(device_toml("r1")) + "# ";
    body.append(size - body.size() - 1, 'x');
    body += '\n';
    return body;
}

TEST(Load, SizeLimitIsInclusive) {
    TempDir dir;
    write_file(dir / "corvane.toml", inventory_of_size(max_file_size));
    EXPECT_THAT(load(dir / "corvane.toml"), Succeeds());

    write_file(dir / "corvane.toml", inventory_of_size(max_file_size + 1));
    EXPECT_THAT(load(dir / "corvane.toml"),
                FailsWith("inventory file too large: 4194305 bytes (max 4194304)"));
}

// A named pipe whose writer never stops is refused before a byte is read.
TEST(Load, NamedPipeWithAWriterIsRefusedWithoutReading) {
    TempDir dir;
    const fs::path fifo = dir / "corvane.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read-write: the FIFO always has a reader and a writer, so neither side
    // sees an early end.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::atomic<bool> done = false;
    std::thread writer([&] {
        const std::string chunk(65536, '#');
        while (!done)
            if (::write(fd, chunk.data(), chunk.size()) <= 0) std::this_thread::yield();
    });
    const auto result = load(fifo);
    done = true;
    writer.join();
    ::close(fd);
    EXPECT_THAT(result, FailsWith("io error reading " + fifo.string() + ": not a regular file"));
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// a.a.a…: `segments` keys deep.
std::string dotted(std::size_t segments) {
    return "a" + repeated(".a", segments - 1);
}

// Nesting far past what any inventory needs is refused by the first reader,
// before the parser that recurses once per level sees it: a 60,000-level
// header of 120 KB used to overflow the stack at every start.
TEST(Load, DeepNestingIsRefusedNotFollowed) {
    constexpr std::size_t n = 60000;
    struct Case {
        const char* name;
        std::string text;
        std::string detail;
    };
    const std::string tables = "tables are nested more than 1000 levels deep";
    const std::string values = "values are nested too deeply";
    const Case cases[] = {
        {"table header", "[" + dotted(n) + "]\n", tables},
        {"array of tables header", "[[" + dotted(n) + "]]\n", tables},
        {"dotted key", dotted(n) + " = 1\n", tables},
        {"inline tables", "x = " + repeated("{ a = ", n) + "1" + repeated(" }", n) + "\n", values},
        {"arrays", "x = " + repeated("[", n) + repeated("]", n) + "\n", values},
        {"one level past the limit", "[" + dotted(1001) + "]\n", tables},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(parse_and_validate(c.text, "f"), FailsWith("TOML parse error at f:1: " + c.detail));
    }
    TempDir dir;
    write_file(dir / "corvane.toml", cases[0].text);
    EXPECT_THAT(load(dir / "corvane.toml"),
                FailsWith("TOML parse error at " + (dir / "corvane.toml").string() + ":1: " + tables));
}

// At the deepest nesting accepted, the structural scan still walks everything.
TEST(Load, StructuralScanReachesTheDeepestTable) {
    const std::string text =
        with_profile(device_toml("r1")) + "[" + dotted(1000) + "]\n\"password\" = \"x\"\n";
    EXPECT_THAT(
        parse_and_validate(text, "f"),
        FailsWith("inline secret-shaped value at f:0: matched pattern 'password = \"...\"'. Move secrets "
                  "to a backend; see corvane.toml.example."));
}

// Every failure of the file layer reads in the inventory's own texts, naming
// the path concerned: the folder when no temporary file could be made there.
TEST(Load, FileLayerFailuresReadAsInventoryTexts) {
    using core::FileError;
    using core::FileStep;
    const auto err = [](std::errc e) { return std::make_error_code(e); };
    struct Case {
        FileError error;
        std::string message;
    };
    const Case cases[] = {
        {{FileStep::open, "/d/f", err(std::errc::permission_denied)},
         "io error reading /d/f: Permission denied"},
        {{FileStep::not_regular, "/d/f", err(std::errc::is_a_directory)},
         "io error reading /d/f: Is a directory"},
        {{FileStep::not_regular, "/d/f", err(std::errc::invalid_argument)},
         "io error reading /d/f: not a regular file"},
        {{FileStep::too_large, "/d/f", err(std::errc::file_too_large), 4194305, 4194304},
         "inventory file too large: 4194305 bytes (max 4194304)"},
        {{FileStep::create_folder, "/d", err(std::errc::not_a_directory)},
         "io error reading /d: Not a directory"},
        {{FileStep::create_temp, "/d/.tmpAbC123", err(std::errc::read_only_file_system)},
         "io error reading /d: Read-only file system at path \"/d/.tmpAbC123\""},
        {{FileStep::create_temp, "/d", err(std::errc::file_exists)},
         "io error reading /d: too many temporary files exist"},
        {{FileStep::write, "/d/.tmpAbC123", err(std::errc::file_too_large)},
         "io error reading /d/.tmpAbC123: File too large at path \"/d/.tmpAbC123\""},
        {{FileStep::sync, "/d/.tmpAbC123", err(std::errc::io_error)},
         "io error reading /d/.tmpAbC123: Input/output error"},
        {{FileStep::rename, "/d/f", err(std::errc::is_a_directory)}, "io error reading /d/f: Is a directory"},
    };
    for (const Case& c : cases) EXPECT_EQ(file_error(c.error).message(), c.message);
}

TEST(Load, SymlinkTargetsInsideTheFolderAreAccepted) {
    struct Case {
        std::string name;
        std::string target;  // relative to the link's folder, or absolute when it starts with '/'
        std::string file;    // where the real file is, relative to the folder
    };
    const std::vector<Case> cases = {
        {"sibling, relative", "real.toml", "real.toml"},
        {"subfolder, relative", "sub/real.toml", "sub/real.toml"},
        {"through ../ back into the folder", "../cfg/real.toml", "real.toml"},
        {"sibling, absolute", "/ABS/real.toml", "real.toml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / "cfg";
        fs::create_directories(folder / "sub");
        write_file(folder / c.file, with_profile(device_toml("r1")));
        std::string target = c.target;
        if (target.starts_with("/ABS")) target = folder.string() + target.substr(4);
        fs::create_symlink(target, folder / "corvane.toml");
        const auto file = load(folder / "corvane.toml");
        ASSERT_THAT(file, Succeeds());
        EXPECT_EQ(file->device.at(0).id, "r1");
    }
}

TEST(Load, SymlinkTargetsOutsideTheFolderAreRefused) {
    TempDir dir;
    const fs::path folder = dir / "cfg";
    fs::create_directories(folder);
    fs::create_directories(dir / "cfg-other");
    write_file(dir / "cfg-other" / "real.toml", "");
    const fs::path real_canonical = fs::canonical(dir / "cfg-other" / "real.toml");

    // A sibling folder whose name begins like the link's folder is still outside.
    fs::create_symlink("../cfg-other/real.toml", folder / "corvane.toml");
    EXPECT_THAT(load(folder / "corvane.toml"),
                FailsWith(fmt::format("symlink not allowed: {} -> {}", (folder / "corvane.toml").string(),
                                      real_canonical.string())));

    // A link in a subfolder may not point up into its parent.
    fs::create_directories(folder / "sub");
    write_file(folder / "parent.toml", "");
    fs::create_symlink("../parent.toml", folder / "sub" / "corvane.toml");
    EXPECT_THAT(load(folder / "sub" / "corvane.toml"), FailsWith(StartsWith("symlink not allowed: ")));
}

TEST(Load, RelativePathsResolveAgainstTheCurrentFolder) {
    TempDir dir;
    write_file(dir / "real.toml", with_profile(device_toml("r1")));
    fs::create_symlink("real.toml", dir / "corvane.toml");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    const auto file = load("corvane.toml");
    fs::current_path(previous);
    EXPECT_THAT(file, Succeeds());
}

TEST(Load, JumpChainDepth) {
    // Device d0 sits behind `hops` jump hosts d1 .. d<hops>.
    auto chain = [](std::size_t hops) {
        std::string out(kProfile);
        for (std::size_t i = 0; i <= hops; ++i)
            out += device_toml(fmt::format("d{}", i),
                               i < hops ? fmt::format("jump_via = \"d{}\"\n", i + 1) : "");
        return out;
    };
    EXPECT_THAT(parse_and_validate(chain(max_jump_depth), revalidation_source), Succeeds());
    EXPECT_THAT(parse_and_validate(chain(max_jump_depth + 1), revalidation_source),
                FailsWith("jump-host chain starting at device 'd0' exceeds the maximum depth of 4: "
                          "d0 -> d1 -> d2 -> d3 -> d4 -> d5"));
}

TEST(Load, JumpWalkStopsAtAHopWithAnUnknownJumpHost) {
    // b names an unknown host; a (checked first) passes, and b fails in its own turn.
    const std::string doc =
        with_profile(device_toml("a", "jump_via = \"b\"\n") + device_toml("b", "jump_via = \"nowhere\"\n"));
    EXPECT_THAT(parse_and_validate(doc, revalidation_source),
                FailsWith("device 'b' references unknown jump host 'nowhere'"));
}

struct SecretLineCase {
    std::string line;
    std::optional<std::string> label;  // none: the line passes the line scan
};

TEST(Load, InlineSecretLineScan) {
    const std::vector<SecretLineCase> cases = {
        {"password = \"hunter2\"", "password = \"...\""},
        {"#password = \"hunter2\"", "password = \"...\""},
        {"  # PASSWORD='hunter2'", "password = \"...\""},
        {"opts = { mode = 1, token = \"t\" }", "token = \"...\""},
        {"x = {token='t'}", "token = \"...\""},
        {"passphrase\t=\t'p'", "passphrase = \"...\""},
        {"private_key = \"k\"", "private_key = \"...\""},
        {"Api_Key = \"k\"", "api_key = \"...\""},
        {"secret = \"s\"", "secret = \"...\""},
        {"\xc2\xa0password = 'x'", "password = \"...\""},  // Unicode white space before the key
        {"PA\xc5\xbfSWORD = 'x'", "password = \"...\""},   // U+017F folds to s
        {"k = \"-----BEGIN RSA PRIVATE KEY-----\"", "PEM private key block"},
        {"# -----BEGIN OPENSSH PRIVATE KEY-----", "PEM private key block"},
        {"# -----BEGIN ENCRYPTED PRIVATE KEY-----", "PEM private key block"},
        {"# -----BEGIN PRIVATE KEY-----", std::nullopt},  // the key type needs a character
        {"# -----begin rsa private key-----", std::nullopt},
        {"secret = { backend = \"env\", var = \"X\" }", std::nullopt},
        {"password = 5", std::nullopt},
        {"my_password = \"x\"", std::nullopt},
        {"\"password\" = \"x\"", std::nullopt},
        {"auth.password = \"x\"", std::nullopt},
        {"passwords = \"x\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string doc = "# header\n\n" + c.line + "\n# trailer\n";
        const auto r = prescan_inline_secrets(doc, "f.toml");
        if (c.label) {
            EXPECT_THAT(r, FailsWith(secret_text("f.toml", 3, *c.label)));
        } else {
            EXPECT_THAT(r, Succeeds());
        }
    }
}

TEST(Load, InlineSecretScanReportsTheFirstLineAndOnItTheFirstPattern) {
    // Line 2 holds two patterns; the earlier pattern in the list names it, and
    // line 4 comes later although its pattern is listed first.
    const std::string doc = "a = 1\nx = { token = 't', password = 'p' }\nb = 2\npassword = 'q'\n";
    EXPECT_THAT(prescan_inline_secrets(doc, "f"), FailsWith(secret_text("f", 2, "password = \"...\"")));
    EXPECT_THAT(prescan_inline_secrets("a = 1\r\nb = 2\r\ntoken = 'x'\r\n", "f"),
                FailsWith(secret_text("f", 3, "token = \"...\"")));
}

TEST(Load, StructuralScanFindsKeysTheLineScanMisses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {with_profile(device_toml("r1")) + "\"password\" = \"x\"\n", "password = \"...\""},
        {with_profile(device_toml("r1")) + "extra.Secret = \"x\"\n", "Secret = \"...\""},
        {with_profile(device_toml("r1")) + "[x]\nlist = [[{ \"api_key\" = \"k\" }]]\n", "api_key = \"...\""},
    };
    for (const auto& [doc, label] : cases) {
        SCOPED_TRACE(doc);
        EXPECT_THAT(parse_and_validate(doc, "<inventory>"), FailsWith(secret_text("<inventory>", 0, label)));
    }
    // A secret reference is a table, not a string.
    EXPECT_THAT(parse_and_validate(with_profile(device_toml("r1")), "<inventory>"), Succeeds());
}

TEST(Load, InlineSecretIsReportedEvenInAFileThatIsNotUtf8) {
    EXPECT_THAT(load_from_bytes("# caf\xe9\npassword = 'x'\n", "f"),
                FailsWith(secret_text("f", 2, "password = \"...\"")));
    EXPECT_THAT(load_from_bytes("a = 1\n\xff\xfe", "f"),
                FailsWith("TOML parse error at f:0: file is not valid UTF-8 (at byte 6)"));
}

// Which fault wins when a file has several.
TEST(Load, CheckOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"password = 'x'\n[[device]\n", "inline secret-shaped value at <inventory>:1"},
        {"[[device]\n" + device_toml("r1", "port = 0\n"), "TOML parse error at <inventory>:1"},
        {device_toml("r1", "port = 0\n"), "invalid device definition: device 'r1' has port 0"},
        {device_toml("r1"), "device 'r1' references unknown auth profile 'lab'"},
        {with_profile(device_toml("r1", "jump_via = \"x\"\n") + device_toml("r1")),
         "duplicate device id 'r1'"},
        {with_profile(device_toml("r1", "jump_via = \"x\"\n")) +
             api_session("id = \"\"\nname = \"n\"\nvendor = \"v\"\nkind = \"generic\"\n"),
         "device 'r1' references unknown jump host 'x'"},
        {api_session("id = \"a\"\nname = \"n\"\nvendor = \"v\"\nkind = \"generic\"\n") +
             api_session("id = \"a\"\nname = \"n\"\nvendor = \"v\"\nkind = \"site_manager\"\n"),
         "invalid api session definition: api session 'a' auth scheme needs a secret"},
    };
    for (const auto& [doc, prefix] : cases) {
        SCOPED_TRACE(doc);
        EXPECT_THAT(parse_and_validate(doc, "<inventory>"), FailsWith(StartsWith(prefix)));
    }
}

TEST(Load, DuplicateIdLinesComeFromTheIdLinesOfTheText) {
    // An API session with the same id earlier in the file takes the first
    // line, as does any line the id pattern matches.
    const std::string doc = api_session(
                                "id = 'r1'\nname = 'n'\nvendor = 'v'\nkind = 'site_manager'\n"
                                "auth = { scheme = 'none' }") +
                            with_profile(device_toml("r1") + device_toml("r1"));
    EXPECT_THAT(parse_and_validate(doc, "<inventory>"),
                FailsWith("duplicate device id 'r1' (first at line 3, again at line 13)"));
    // An id inside an inline table has no line of its own.
    const std::string inline_doc =
        "device = [{ id = \"r1\", host = \"h\", vendor = \"v\", auth = \"lab\" },"
        " { id = \"r1\", host = \"h\", vendor = \"v\", auth = \"lab\" }]\n" +
        std::string(kProfile);
    EXPECT_THAT(parse_and_validate(inline_doc, "<inventory>"),
                FailsWith("duplicate device id 'r1' (first at line 0, again at line 0)"));
}

TEST(Load, FindIdLines) {
    const auto lines =
        find_id_lines("id = \"a\"\n  id='b'\nx = 1\nid = \"a\"\nid = \"\"\n# id = \"c\"\nid = \"a\"\r\n");
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.at("a"), (std::vector<std::size_t>{1, 4, 7}));
    EXPECT_EQ(lines.at("b"), (std::vector<std::size_t>{2}));
}

TEST(Load, ApiSessionChecks) {
    auto session = [](std::string_view body) {
        return parse_and_validate(
            api_session(std::string("id = 's'\nname = 'n'\nvendor = 'v'\n") + std::string(body)),
            "<inventory>");
    };
    // Kinds that need neither host nor console_id, and a scheme that needs no secret.
    EXPECT_THAT(session("kind = 'site_manager'\nauth = { scheme = 'none' }"), Succeeds());
    EXPECT_THAT(session("kind = 'generic'\nbase_url = 'https://x'\nauth = { scheme = 'none' }"), Succeeds());
    EXPECT_THAT(session("kind = 'network_local'\nhost = 'h'\nsecret = { backend = 'keyring', key = 'k' }"),
                Succeeds());
    EXPECT_THAT(
        session("kind = 'connector_proxy'\nconsole_id = 'c'\nsecret = { backend = 'op', reference = 'r' }"),
        Succeeds());
    // A secret with a sign-only backend fails even under scheme none.
    EXPECT_THAT(session("kind = 'site_manager'\nauth = { scheme = 'none' }\n"
                        "secret = { backend = 'ssh_key', path = '~/.ssh/id' }"),
                FailsWith(HasSubstr("uses a sign-only key backend")));
}

TEST(Load, RevalidationNamesTheInventoryInsteadOfAPath) {
    EXPECT_THAT(parse_and_validate(device_toml("r1", "colour = 'red'\n"), revalidation_source),
                FailsWith(StartsWith("TOML parse error at <inventory>:7: unknown field `colour`")));
}

}  // namespace
}  // namespace corvane::core::inventory
