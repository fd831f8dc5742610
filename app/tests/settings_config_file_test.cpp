/*
 * Checks how config.toml is read, edited and replaced on disk. A write parses the current file,
 * applies an edit to the table, and puts a freshly sorted text in place through a temporary file,
 * so the tests compare whole file texts and look for leftover `.tmp` names. Malformed input, a
 * failing edit or an unusable path must leave the target as it was, and a refused writer must not
 * keep the lock. The last test runs many writers at once on one file.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <thread>
#include <vector>

#include "app/settings/config_file.hpp"
#include "app/tests/settings_test_support.hpp"
#include "testing/expected.hpp"

namespace corvane::app::settings {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using testing::SettingsTest;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class ConfigWriteTest : public SettingsTest {};

// Returns only the permission bits, so a regular file's 0100600 becomes 0600. `st` starts zeroed:
// if stat fails the result is 0, and the comparison with 0600 fails.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::vector<std::string> stray_temp_files(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with(".tmp")) found.push_back(e.path().filename().string());
    return found;
}

TEST_F(ConfigWriteTest, FirstWriteCreatesTheFolderAndAnOwnerOnlyFile) {
    ASSERT_FALSE(fs::exists(config.parent_path()));
    ::umask(0);  // the file's mode must not depend on the umask
    auto r = write_config_bool_at(config_path(), "files", "enabled", false);
    ::umask(022);
    // The umask belongs to the whole process and is set back before this check, since a failed
    // ASSERT returns from the test at once.
    ASSERT_THAT(r, Succeeds());
    EXPECT_EQ(config_text(), "[files]\nenabled = false\n");
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_TRUE(stray_temp_files(config.parent_path()).empty());
}

// Within a table, plain values come before its subtables, and both tables and keys are in
// alphabetical order, so the new `network` table lands between `agent_chat` and `pcap`.
TEST_F(ConfigWriteTest, RewriteSortsTablesAndKeysAndDropsComments) {
    write_config(R"(# my settings
[pcap]
enabled = true # inline comment
dir = "/caps"

[agent_chat.extra]
x = 1

[[agent_chat.list]]
a = 1

[agent_chat]
save_to_file = true
persist_history = false
)");
    ASSERT_TRUE(write_strict_tls_at(config, true).has_value());
    EXPECT_EQ(config_text(), R"([agent_chat]
persist_history = false
save_to_file = true

[agent_chat.extra]
x = 1

[[agent_chat.list]]
a = 1

[network]
strict_tls = true

[pcap]
dir = "/caps"
enabled = true
)");
}

// Values the program never writes itself must survive another key's write unchanged.
TEST_F(ConfigWriteTest, RewriteKeepsEveryValue) {
    // Covers escapes, a literal string, hex, the largest signed 64-bit integer, negative infinity,
    // dates with and without an offset, mixed arrays and quoted or empty keys. The spelling may
    // change, as 0x1F may come back as 31; only the parsed values are compared.
    const std::string original = R"(top = "level"
[kinds]
str = "tab\there \"quoted\" back\\slash ünï \u0001"
literal = 'C:\path'
multi = """
two
lines"""
int = 0x1F
neg = -42
big = 9223372036854775807
flt = 0.1
exp = 1e300
negzero = -0.0
whole = 3.0
inf = -inf
nan = nan
yes = true
date = 1979-05-27
time = 07:32:00.999
local = 1979-05-27T07:32:00
offset = 1979-05-27T00:32:00.5-07:00
arr = [1, "two", [3.5], { k = "v" }]
empty_arr = []
inline = { a = 1, "b c" = { d = [] } }
"quoted key" = 1
"" = "empty key"
[kinds.sub."dotted.name"]
deep = true
[[kinds.tables]]
n = 1
[kinds.tables.inner]
m = 2
[[kinds.tables]]
n = 2
[empty]
)";
    write_config(original);
    auto before = toml::parse(original);
    ASSERT_TRUE(write_config_bool_at(config, "network", "strict_tls", true).has_value());
    auto after = toml::parse(config_text());

    // NaN is not equal to itself, so it is checked alone and taken out of both tables before they
    // are compared. The default 0.0 makes a lost key fail too.
    EXPECT_TRUE(std::isnan(after["kinds"]["nan"].value_or(0.0)));
    before["kinds"].as_table()->erase("nan");
    after["kinds"].as_table()->erase("nan");
    EXPECT_EQ(after["network"]["strict_tls"].value_or(false), true);
    after.erase("network");
    EXPECT_EQ(before, after) << config_text();
    // -0.0 equals 0.0, so the comparison above would not notice a lost sign.
    EXPECT_TRUE(std::signbit(after["kinds"]["negzero"].value_or(1.0)));
}

TEST_F(ConfigWriteTest, StringWriter) {
    write_config("[pcap]\ndir = \"/old\"\n");
    ASSERT_TRUE(write_config_string_at(config, "pcap", "dir", "  /new/caps \t").has_value());
    EXPECT_EQ(config_text(), "[pcap]\ndir = \"/new/caps\"\n");
    // Blank removes the key and keeps the (now empty) section.
    ASSERT_TRUE(write_config_string_at(config, "pcap", "dir", "   ").has_value());
    EXPECT_EQ(config_text(), "[pcap]\n");
    // Removing from a missing section does not create it.
    ASSERT_TRUE(write_config_string_at(config, "policy", "user_dir", std::nullopt).has_value());
    EXPECT_EQ(config_text(), "[pcap]\n");
}

// `files` is a string here, so there is no table to hold the key: the call reports success and the
// value stays. The file is still rewritten, which drops the comment.
TEST_F(ConfigWriteTest, SectionThatIsNotATableIsLeftAlone) {
    write_config("# note\nfiles = \"disabled\"\n");
    ASSERT_TRUE(write_config_bool_at(config, "files", "enabled", false).has_value());
    EXPECT_EQ(config_text(), "files = \"disabled\"\n");
}

TEST_F(ConfigWriteTest, RefusedWritesLeaveTheFileByteIdentical) {
    struct Case {
        const char* label;
        std::string text;
        std::string error_start;
    };
    const Case cases[] = {
        {"malformed", "[files\nenabled = true\n", "existing config.toml is malformed: "},
        {"duplicate key", "[files]\nenabled = true\nenabled = false\n",
         "existing config.toml is malformed: "},
        {"not UTF-8", "[files]\nname = \"\xff\"\n",
         "reading config.toml: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        write_config(c.text);
        auto r = write_config_bool_at(config, "files", "enabled", false);
        ASSERT_FALSE(r.has_value()) << c.label;
        // Only the start is compared, because the parser's own message can follow it.
        EXPECT_THAT(r.error(), StartsWith(c.error_start)) << c.label;
        EXPECT_EQ(config_text(), c.text) << c.label;
        EXPECT_TRUE(stray_temp_files(config.parent_path()).empty()) << c.label;
    }
    // The reader's message says where the problem is.
    write_config("[files\n");
    EXPECT_THAT(write_config_bool_at(config, "files", "enabled", false).error(),
                ::testing::HasSubstr("line 1"));
}

// The edit changes the table before it fails, so the surviving comment and text show that the
// half-done table was discarded and not written.
TEST_F(ConfigWriteTest, AnEditThatFailsWritesNothing) {
    write_config("# kept as is\n[a]\nb = 1\n");
    auto r = update_config_at(config, [](ConfigTable& doc) -> std::expected<void, std::string> {
        set_config_bool(doc, "a", "c", true);
        return std::unexpected(std::string("no"));
    });
    EXPECT_THAT(r, FailsWith("no"));
    EXPECT_EQ(config_text(), "# kept as is\n[a]\nb = 1\n");
}

TEST_F(ConfigWriteTest, FailuresOfTheFileItself) {
    // Creates a folder under the file's own name, so reading it gives EISDIR.
    fs::create_directories(config);
    EXPECT_THAT(write_strict_tls_at(config, true), FailsWith("reading config.toml: Is a directory"));

    corvane::testing::write_file(dir / "blocker", "a file where a folder should be");
    EXPECT_THAT(write_strict_tls_at(dir / "blocker" / "sub" / "config.toml", true),
                FailsWith(StartsWith("reading config.toml: Not a directory")));

    // An empty path reads as missing and can never be renamed onto.
    EXPECT_THAT(
        write_strict_tls_at(fs::path(), true),
        FailsWith("persisting config.toml: failed to persist temporary file: No such file or directory"));
}

// What is at the path is not a settings file: readers see every key absent,
// writers refuse at once and leave it as it was. A named pipe used to hang
// both while holding the writer lock; /dev/zero was read without end.
TEST_F(ConfigWriteTest, PathsThatAreNotASettingsFile) {
    const auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
    const fs::path fifo = dir / "fifo.toml", zero = dir / "zero.toml", big = dir / "big.toml",
                   at_limit = dir / "at_limit.toml";
    // Nothing opens the other end of the pipe, so a plain blocking open for reading would wait for
    // ever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The link leads to a character device, whose reported size is 0: a check of that size alone
    // would let it through.
    fs::create_symlink("/dev/zero", zero);
    // Valid TOML: a comment line padded to the size, then one key.
    const auto padded = [](std::size_t size) {
        const std::string key = "\n[network]\nstrict_tls = true\n";
        // Gives exactly `size` bytes: for 1048576, the `#`, 1048546 times `x` and the 29 bytes of
        // `key`. A size under 30 would wrap the unsigned subtraction.
        return "#" + std::string(size - 1 - key.size(), 'x') + key;
    };
    corvane::testing::write_file(big, padded(config_max_bytes + 1));
    corvane::testing::write_file(at_limit, padded(config_max_bytes));

    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {fifo, "reading config.toml: " + quoted(fifo) + " is not a regular file"},
        {zero, "reading config.toml: " + quoted(zero) + " is not a regular file"},
        {big,
         "reading config.toml: " + quoted(big) + " is too large (1048577 bytes; the limit is 1048576 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_config(c.path), std::nullopt) << c.path;
        EXPECT_THAT(write_strict_tls_at(c.path, true), corvane::testing::FailsWith(c.error)) << c.path;
        // Refused twice in a row: the failed writer did not keep the lock.
        EXPECT_THAT(write_strict_tls_at(c.path, false), corvane::testing::FailsWith(c.error)) << c.path;
    }
    // Replacing the file by rename would have turned the pipe and the link into regular files.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(zero));
    EXPECT_EQ(fs::file_size(big), config_max_bytes + 1);
    EXPECT_TRUE(stray_temp_files(dir).empty());

    // A file exactly at the limit is still read and rewritten.
    auto doc = load_config(at_limit);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(config_bool(*doc, "network", "strict_tls"), true);
    EXPECT_TRUE(write_strict_tls_at(at_limit, false).has_value());
    EXPECT_EQ(corvane::testing::read_file(at_limit), "[network]\nstrict_tls = false\n");
}

// A dotted header of 60 000 segments (120 KB) used to overflow the stack in
// the TOML reader at every start.
TEST_F(ConfigWriteTest, DeepNestingIsMalformedNotACrash) {
    std::string header = "a";
    for (int i = 1; i < 60000; ++i) header += ".a";
    const std::string deep = "[" + header + "]\nx = 1\n";
    write_config(deep);
    EXPECT_EQ(load_config(config), std::nullopt);
    EXPECT_THAT(write_strict_tls_at(config, true),
                corvane::testing::FailsWith(StartsWith("existing config.toml is malformed: line 1")));
    EXPECT_EQ(config_text(), deep);
}

TEST_F(ConfigWriteTest, MissingParentFoldersAreCreated) {
    const fs::path deep = dir / "a" / "b" / "c" / "config.toml";
    ASSERT_TRUE(write_strict_tls_at(deep, true).has_value());
    EXPECT_EQ(corvane::testing::read_file(deep), "[network]\nstrict_tls = true\n");
}

// Writers in different threads change different keys; no change may be lost.
TEST_F(ConfigWriteTest, ConcurrentWritersAllSurvive) {
    // Every round reads, edits and replaces the same file, 160 times in all. Without one lock
    // around the whole cycle a writer could put back an old copy and undo another thread's key.
    constexpr int writers = 16, rounds = 10;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            // A failed ASSERT here leaves only this thread's lambda; the joins below still run.
            for (int r = 0; r < rounds; ++r)
                ASSERT_TRUE(write_config_string_at(config, "race", "key" + std::to_string(w),
                                                   "/value/" + std::to_string(r))
                                .has_value());
        });
    for (auto& t : threads) t.join();
    auto doc = toml::parse(config_text());
    // Rounds run from 0 to 9, so each key must end with its own thread's last value.
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(doc["race"]["key" + std::to_string(w)].value_or(std::string()), "/value/9") << w;
}

}  // namespace
}  // namespace corvane::app::settings
