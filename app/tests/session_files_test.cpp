#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "age/age.hpp"
#include "app/session/session_log.hpp"
#include "app/terminal/session_export.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FailsWith;
using corvane::testing::HasValue;
using corvane::testing::read_file;
using corvane::testing::Succeeds;
using corvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

// A clock that ticks one second per line, from a fixed start.
LogFormatter::Clock ticking() {
    auto t = std::make_shared<std::chrono::system_clock::time_point>(
        std::chrono::sys_days{std::chrono::December / 14 / 2026} + 3h);
    return [t] { return *t += 1s; };
}

// A token the standard filter recognises, split where a test wants.
constexpr std::string_view canary = "password: Canary-Pass-7f3a9c";

TEST(Rfc3339, FractionOnlyWhenNotZero) {
    const auto base = std::chrono::sys_days{std::chrono::January / 2 / 2027} + 4h + 5min + 6s;
    EXPECT_EQ(rfc3339_utc(base), "2027-01-02T04:05:06Z");
    EXPECT_EQ(rfc3339_utc(base + 500ms), "2027-01-02T04:05:06.5Z");
    EXPECT_EQ(rfc3339_utc(base + 1234us), "2027-01-02T04:05:06.001234Z");
}

TEST(LogFormatter, StampsWholeLinesAcrossChunks) {
    LogFormatter log(true, ticking());
    EXPECT_EQ(log.push("ab"), "");
    EXPECT_EQ(log.push("c\nd"), "[2026-12-14T03:00:01Z] abc\n");
    EXPECT_EQ(log.push("\r\n\n"), "[2026-12-14T03:00:02Z] d\r\n[2026-12-14T03:00:03Z] \n");
    EXPECT_EQ(log.push("tail"), "");
    // The unfinished line goes out as it is, with a line feed of its own.
    EXPECT_EQ(log.finish(), "tail\n");
    EXPECT_EQ(log.finish(), "");
}

TEST(LogFormatter, PlainLogsKeepTheTextAsItCame) {
    LogFormatter log(false);
    std::string out = log.push("one\ntw");
    out += log.push("o\r\nthree");
    out += log.finish();
    EXPECT_EQ(out, "one\ntwo\r\nthree");
}

TEST(LogFormatter, SecretsSplitBetweenChunksAreStillRedacted) {
    for (bool timestamped : {false, true}) {
        for (std::size_t cut = 1; cut < canary.size(); ++cut) {
            LogFormatter log(timestamped, ticking());
            std::string out = log.push(std::string("show run\n") + std::string(canary.substr(0, cut)));
            out += log.push(std::string(canary.substr(cut)) + "\nend\n");
            out += log.finish();
            EXPECT_THAT(out, Not(HasSubstr("Canary-Pass"))) << cut;
            EXPECT_THAT(out, HasSubstr("[REDACTED:")) << cut;
        }
    }
}

TEST(LogFormatter, APemBlockIsHeldUntilItCloses) {
    const std::string key_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n";
    LogFormatter log(false);
    std::string out = log.push("before\n-----BEGIN PRIVATE KEY-----\n");
    EXPECT_EQ(out, "before\n");
    out += log.push(key_body);
    out += log.push("-----END PRIVATE KEY-----\nafter\n");
    out += log.finish();
    EXPECT_THAT(out, Not(HasSubstr("MIIEvQIBADAN")));
    EXPECT_THAT(out, HasSubstr("after\n"));
}

TEST(LogFormatter, Notices) {
    EXPECT_EQ(LogFormatter::dropped_notice(3),
              "\n[corvane-log: dropped 3 message(s) \u2014 logger fell behind]\n");
    EXPECT_EQ(LogFormatter::write_error_notice("No space left on device"),
              "\n[corvane-log: write error: No space left on device \u2014 logging stopped]\n");
}

class SessionFiles : public ::testing::Test {
protected:
    corvane::testing::TempDir dir;
};

TEST_F(SessionFiles, LogFilesAppendAre0600AndRefuseOddTargets) {
    write_file(dir / "old.log", "kept\n");
    {
        auto fd = open_log_file(dir / "old.log");
        ASSERT_TRUE(fd.has_value()) << fd.error();
        ASSERT_THAT(write_all(fd->get(), "new\n"), Succeeds());
    }
    EXPECT_EQ(read_file(dir / "old.log"), "kept\nnew\n");

    ASSERT_TRUE(open_log_file(dir / "fresh.log").has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "fresh.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(::symlink((dir / "old.log").c_str(), (dir / "link.log").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_THAT(open_log_file(dir / "link.log"),
                FailsWith("cannot open log file: the path is a symbolic link"));
    EXPECT_THAT(open_log_file(dir / "pipe"), FailsWith("cannot open log file: not a regular file"));
    EXPECT_THAT(open_log_file("/dev/zero"), FailsWith("cannot open log file: not a regular file"));
    EXPECT_THAT(open_log_file(dir / "missing" / "x.log"),
                FailsWith("cannot open log file: No such file or directory"));
}

TEST_F(SessionFiles, ExportsAreRedactedAndEncryptedToAPassphrase) {
    const std::string scrollback = "R1# show run\n" + std::string(canary) + "\nR1# \xFF\n";
    auto plain = export_bytes(scrollback, {});
    ASSERT_TRUE(plain.has_value());
    EXPECT_THAT(*plain, Not(HasSubstr("Canary-Pass")));
    EXPECT_THAT(*plain, HasSubstr("R1# \xEF\xBF\xBD\n"));

    ExportEncryption encryption{core::SecretString("export pw")};
    auto sealed = export_bytes(scrollback, encryption);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_THAT(age::decrypt_with_passphrase(*sealed, core::SecretString("export pw")), HasValue(*plain));

    EXPECT_THAT(export_bytes(scrollback, ExportEncryption{core::SecretString("")}),
                FailsWith("age encryption failed: the passphrase is empty"));
}

TEST_F(SessionFiles, ExportWritesReplaceWholeAnd0600) {
    ASSERT_THAT(write_export(dir / "new" / "out.txt", "text"), Succeeds());
    EXPECT_EQ(read_file(dir / "new" / "out.txt"), "text");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new" / "out.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_THAT(write_export(dir / "new" / "out.txt", "t"), Succeeds());
    EXPECT_EQ(read_file(dir / "new" / "out.txt"), "t");
    EXPECT_THAT(write_export("/", "x"), FailsWith("write failed: destination has no parent directory"));
}

}  // namespace
}  // namespace corvane::app
