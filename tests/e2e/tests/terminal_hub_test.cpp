#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "support/ipc_driver.hpp"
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
        test_peers::secret_service();
        keys = new corvane::testing::TempDir();
        test_peers::make_key(*keys / "id", "ed25519");
        test_peers::Sshd::Options options;
        options.config = {"ForceCommand exec /bin/sh -i", "SetEnv SHLVL=1"};
        sshd = new test_peers::Sshd(options);
        sshd->authorize(*keys / "id");
    }
    static void TearDownTestSuite() {
        delete sshd;
        delete keys;
    }

    TerminalHubE2E() {
        std::ofstream(dir / "corvane.toml")
            << fmt::format(
                   "[[device]]\nid = \"lab\"\nhost = \"127.0.0.1\"\nport = {}\nvendor = \"linux\"\nauth = "
                   "\"lab\"\n\n",
                   sshd->port())
            << "[auth.lab]\nusername = \"root\"\nsecret = { backend = \"ssh_key\", path = \""
            << (*keys / "id").string() << "\" }\n";
        m_driver.emplace(std::vector<std::pair<std::string, std::string>>{
            {"CORVANE_INVENTORY", (dir / "corvane.toml").string()},
            {"CORVANE_KNOWN_HOSTS", (dir / "known_hosts.toml").string()},
            {"CORVANE_CONFIG", (dir / "config.toml").string()},
            {"HOME", (dir / "home").string()},
            {"DBUS_SESSION_BUS_ADDRESS", test_peers::secret_service().bus_address()},
        });
    }

    // connect_device, trusting the host key it is asked about.
    std::string connect() {
        d().send_line(
            Json{{"id", "connect"}, {"cmd", "connect_device"}, {"args", {{"deviceId", "lab"}}}}.dump());
        const auto question = d().wait_event("host-key:confirm");
        const Json& p = question.payload;
        EXPECT_THAT(d().call("verify_host_key", {{"args",
                                                  {{"host", p["host"]},
                                                   {"port", p["port"]},
                                                   {"trust", true},
                                                   {"fingerprint", p["fingerprint"]}}}}),
                    Succeeds());
        Json reply = d().wait_reply("connect");
        EXPECT_TRUE(reply.contains("ok")) << reply.dump();
        return reply.value("ok", std::string());
    }

    std::string output_of(const std::string& session) {
        std::string out;
        for (const auto& event : d().events())
            if (event.name == "pty:" + session + ":output")
                out += core::base64_decode_unpadded(event.payload["data_b64"].get<std::string>()).value();
        return out;
    }

    bool output_shows(const std::string& session, const std::string& text) {
        for (int i = 0; i < 300; ++i) {
            if (output_of(session).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void type(const std::string& session, std::string_view text) {
        EXPECT_THAT(d().call("send_input", {{"sessionId", session},
                                            {"dataB64", core::base64_encode_unpadded(std::string(text))}}),
                    Succeeds());
    }

    IpcDriver& d() { return *m_driver; }

    static inline corvane::testing::TempDir* keys = nullptr;
    static inline test_peers::Sshd* sshd = nullptr;
    corvane::testing::TempDir dir;

private:
    std::optional<IpcDriver> m_driver;
};

std::string mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "missing";
    return fmt::format("{:o}", st.st_mode & 0777);
}

TEST_F(TerminalHubE2E, OutputArrivesInOrderAndComplete) {
    const std::string session = connect();
    ASSERT_EQ(session.size(), 36u);
    type(session, "seq 1 20000; echo seq-d''one\n");
    ASSERT_TRUE(output_shows(session, "seq-done\r\n"));
    // Every number once, in order, however the chunks were cut.
    std::string expected;
    for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\r\n";
    EXPECT_THAT(output_of(session), HasSubstr(expected));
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
    type(session, print_canary);
    type(session, "echo log-d''one\n");
    ASSERT_TRUE(output_shows(session, "log-done\r\n"));
    // The secret did reach the terminal: the tab shows what the device printed.
    EXPECT_THAT(output_of(session), HasSubstr(canary));

    ASSERT_THAT(d().call("stop_session_log", {{"sessionId", session}}), Succeeds());
    const std::string logged = read_file(log);
    EXPECT_THAT(logged, HasSubstr("Z] password: [REDACTED:"));
    EXPECT_THAT(logged, HasSubstr("log-done\r\n"));
    // The prompt after it had no line end yet: stopping wrote it out, unstamped.
    EXPECT_THAT(logged, ::testing::EndsWith("\r\n# \n"));
    EXPECT_THAT(logged, Not(HasSubstr(canary)));
    EXPECT_EQ(mode_of(log), "600");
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
    EXPECT_EQ(mode_of(sealed), "600");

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
