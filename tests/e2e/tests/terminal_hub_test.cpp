#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/ipc_driver.hpp"
#include "support/ssh_lab.hpp"
#include "support/terminal.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::read_file;
using corvane::testing::Succeeds;
using ::testing::HasSubstr;
using ::testing::Not;

// Printed by the remote shell, never typed: the typed line holds it in pieces.
constexpr std::string_view canary = "Canary-Pass-7f3a9c";
constexpr std::string_view print_canary = "printf 'pass%s: Canary-%s\\n' word Pass-7f3a9c\n";

// corvane-ipc with one real sshd device: what a terminal tab, a session log
// and an export see of an SSH session.
class TerminalHubE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lab = new SshLab();
        sshd = &lab->start();
    }
    static void TearDownTestSuite() { delete lab; }

    TerminalHubE2E() {
        std::ofstream(dir / "corvane.toml") << SshLab::device("lab", sshd->port()) << lab->auth();
        m_driver.emplace(lab_env(dir.path()));
    }

    std::string connect() {
        auto session = connect_device(d(), "lab");
        EXPECT_THAT(session, Succeeds());
        return session.value_or("");
    }

    IpcDriver& d() { return *m_driver; }

    static inline SshLab* lab = nullptr;
    static inline test_peers::Sshd* sshd = nullptr;
    corvane::testing::TempDir dir;

private:
    std::optional<IpcDriver> m_driver;
};

std::string mode_text(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "missing";
    return fmt::format("{:o}", st.st_mode & 0777);
}

TEST_F(TerminalHubE2E, OutputArrivesInOrderAndComplete) {
    const std::string session = connect();
    ASSERT_EQ(session.size(), 36u);
    type(d(), session, "seq 1 20000; echo seq-d''one\n");
    ASSERT_TRUE(output_shows(d(), session, "seq-done\r\n"));
    // Every number once, in order, however the chunks were cut.
    std::string expected;
    for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\r\n";
    EXPECT_THAT(output_of(d(), session), HasSubstr(expected));
    EXPECT_THAT(d().call("send_input", {{"sessionId", session}, {"dataB64", "YQ=="}}),
                FailsWith("invalid base64 input: Invalid padding"));
}

TEST_F(TerminalHubE2E, LogAndExportKeepTheSecretOut) {
    const std::string session = connect();
    const fs::path log = dir / "logs" / "lab.log";
    fs::create_directories(log.parent_path());
    ASSERT_THAT(
        d().call("start_session_log", {{"args", {{"session_id", session}, {"destination", log.string()}}}}),
        Succeeds());
    type(d(), session, print_canary);
    type(d(), session, "echo log-d''one\n");
    ASSERT_TRUE(output_shows(d(), session, "log-done\r\n"));
    // The secret did reach the terminal: the tab shows what the device printed.
    EXPECT_THAT(output_of(d(), session), HasSubstr(canary));

    ASSERT_THAT(d().call("stop_session_log", {{"sessionId", session}}), Succeeds());
    const std::string logged = read_file(log);
    EXPECT_THAT(logged, HasSubstr("Z] password: [REDACTED:"));
    EXPECT_THAT(logged, HasSubstr("log-done\r\n"));
    // The prompt after it had no line end yet: stopping wrote it out, unstamped.
    EXPECT_THAT(logged, ::testing::EndsWith("\r\n# \n"));
    EXPECT_THAT(logged, Not(HasSubstr(canary)));
    EXPECT_EQ(mode_text(log), "600");
    EXPECT_THAT(d().call("list_session_logs"), ::testing::Optional(Json::array()));

    const fs::path plain = dir / "out" / "lab.txt";
    const fs::path sealed = dir / "out" / "lab.age";
    ASSERT_THAT(
        d().call("export_session", {{"args", {{"session_id", session}, {"destination", plain.string()}}}}),
        Succeeds());
    auto encrypted =
        d().call("export_session",
                 {{"args",
                   {{"session_id", session},
                    {"destination", sealed.string()},
                    {"encryption", {{"kind", "age_passphrase"}, {"passphrase", "correct horse"}}}}}});
    ASSERT_THAT(encrypted, Succeeds());
    EXPECT_EQ((*encrypted)["bytes_written"], fs::file_size(sealed));
    EXPECT_EQ(mode_text(sealed), "600");

    const std::string text = read_file(plain);
    EXPECT_THAT(text, HasSubstr("password: [REDACTED:"));
    EXPECT_THAT(text, Not(HasSubstr(canary)));
    // The age tool itself opens ours, to the same text as the plain export.
    const auto opened = test_peers::run({CORVANE_SOURCE_DIR "/lib/age/tests/age_cli.py", "correct horse",
                                         "-d", "-o", (dir / "opened.txt").string(), sealed.string()});
    ASSERT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(read_file(dir / "opened.txt"), text);
}

}  // namespace
}  // namespace corvane::e2e
