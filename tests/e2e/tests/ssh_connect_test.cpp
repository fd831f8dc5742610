#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "support/ipc_driver.hpp"
#include "testing/expected.hpp"
#include "testing/line_changes.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::read_file;
using corvane::testing::Succeeds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A shell without the machine's login profile, which takes seconds here.
test_peers::Sshd::Options quick_shell(std::vector<std::string> extra = {}) {
    test_peers::Sshd::Options options;
    options.config = {"ForceCommand exec /bin/sh -i", "SetEnv SHLVL=1"};
    options.config.insert(options.config.end(), extra.begin(), extra.end());
    return options;
}

// corvane-ipc over an inventory of real servers: a jump host, a target behind
// it, a legacy-only server and a jump host whose port is closed.
class SshConnectE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_peers::secret_service();
        keys = new corvane::testing::TempDir();
        test_peers::make_key(*keys / "id", "ed25519");
        jump = new test_peers::Sshd(quick_shell());
        target = new test_peers::Sshd(quick_shell());
        auto legacy_options =
            quick_shell({"KexAlgorithms diffie-hellman-group14-sha1", "HostKeyAlgorithms ssh-rsa",
                         "Ciphers aes128-cbc", "MACs hmac-sha1"});
        legacy_options.host_key_type = "rsa";
        legacy = new test_peers::Sshd(legacy_options);
        for (auto* server : {jump, target, legacy}) server->authorize(*keys / "id");
    }
    static void TearDownTestSuite() {
        delete legacy;
        delete target;
        delete jump;
        delete keys;
    }

    SshConnectE2E() {
        const auto device = [](const char* id, std::uint16_t port, const char* extra = "") {
            return fmt::format(
                "[[device]]\nid = \"{}\"\nhost = \"127.0.0.1\"\nport = {}\nvendor = \"linux\"\n"
                "auth = \"lab\"\n{}\n",
                id, port, extra);
        };
        std::ofstream(dir / "corvane.toml")
            << device("jump", jump->port()) << device("target", target->port(), "jump_via = \"jump\"\n")
            << device("old", legacy->port()) << device("dead-jump", test_peers::free_port())
            << device("behind-dead", target->port(), "jump_via = \"dead-jump\"\n")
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

    // connect_device, answering every host-key question with the key it shows
    // and every weak-crypto question with `consent`.
    std::expected<std::string, std::string> connect(const std::string& device,
                                                    std::optional<std::pair<bool, bool>> consent = {}) {
        const std::string id = "connect-" + device + "-" + std::to_string(++m_calls);
        d().send_line(Json{{"id", id}, {"cmd", "connect_device"}, {"args", {{"deviceId", device}}}}.dump());
        for (int i = 0; i < 1200; ++i) {
            const auto events = d().events();
            for (; m_seen_events < events.size(); ++m_seen_events) {
                const auto& event = events[m_seen_events];
                const Json& p = event.payload;
                if (event.name == "host-key:confirm") {
                    EXPECT_THAT(d().call("verify_host_key", {{"args",
                                                              {{"host", p["host"]},
                                                               {"port", p["port"]},
                                                               {"trust", true},
                                                               {"fingerprint", p["fingerprint"]}}}}),
                                Succeeds());
                }
                if (event.name == "weak-crypto:confirm" && consent) {
                    EXPECT_THAT(d().call("weak_crypto_decision", {{"args",
                                                                   {{"host", p["host"]},
                                                                    {"port", p["port"]},
                                                                    {"accept", consent->first},
                                                                    {"remember", consent->second}}}}),
                                Succeeds());
                }
            }
            try {
                Json reply = d().wait_reply(id, std::chrono::seconds(0));
                if (reply.contains("err")) return std::unexpected(reply["err"].get<std::string>());
                return reply["ok"].get<std::string>();
            } catch (const std::runtime_error&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        return std::unexpected(std::string("no reply"));
    }

    // The session's output so far, decoded, in event order.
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

    void type(const std::string& session, const std::string& text) {
        EXPECT_THAT(
            d().call("send_input", {{"sessionId", session}, {"dataB64", core::base64_encode_unpadded(text)}}),
            Succeeds());
    }

    IpcDriver& d() { return *m_driver; }

    static inline corvane::testing::TempDir* keys = nullptr;
    static inline test_peers::Sshd* jump = nullptr;
    static inline test_peers::Sshd* target = nullptr;
    static inline test_peers::Sshd* legacy = nullptr;
    corvane::testing::TempDir dir;

private:
    std::optional<IpcDriver> m_driver;
    std::size_t m_seen_events = 0;
    int m_calls = 0;
};

TEST_F(SshConnectE2E, ADeviceConnectsAndItsShellAnswers) {
    auto session = connect("jump");
    ASSERT_THAT(session, Succeeds());
    EXPECT_EQ(session->size(), 36u);
    EXPECT_THAT(read_file(dir / "known_hosts.toml"), HasSubstr(jump->host_fingerprint()));

    type(*session, "echo h''i\n");
    EXPECT_TRUE(output_shows(*session, "hi\r\n")) << output_of(*session);

    auto listed = d().call("list_open_sessions");
    ASSERT_THAT(listed, Succeeds());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_THAT(keys_of((*listed)[0]), ElementsAre("session_id", "host", "port", "username", "opened_at"));

    // Padded base64 is refused before the id is even looked up.
    EXPECT_THAT(d().call("send_input", {{"sessionId", "nope"}, {"dataB64", "YQ=="}}),
                FailsWith("invalid base64 input: Invalid padding"));

    // The shell ends: every byte before the end arrives, then one closed event.
    type(*session, "echo last-words; exit\n");
    auto closed = d().wait_event("pty:" + *session + ":closed");
    EXPECT_EQ(closed.payload["reason"], "remote closed the channel");
    EXPECT_THAT(output_of(*session), HasSubstr("last-words\r\n"));

    EXPECT_THAT(d().call("disconnect_session", {{"sessionId", *session}}), Succeeds());
    EXPECT_THAT(d().call("disconnect_session", {{"sessionId", *session}}),
                FailsWith("session " + *session + " not found"));
}

TEST_F(SshConnectE2E, ThroughAJumpHost) {
    auto session = connect("target");
    ASSERT_THAT(session, Succeeds());
    type(*session, "echo via-j''ump\n");
    EXPECT_TRUE(output_shows(*session, "via-jump\r\n")) << output_of(*session);

    auto failed = connect("behind-dead");
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error(), ::testing::StartsWith("via jump host dead-jump (127.0.0.1:"));
}

TEST_F(SshConnectE2E, WeakCryptoConsentIsRememberedOnTheDevice) {
    EXPECT_THAT(
        connect("old", std::pair{false, false}),
        FailsWith("user declined to allow weak crypto for 127.0.0.1:" + std::to_string(legacy->port())));

    const std::string before = read_file(dir / "corvane.toml");
    auto session = connect("old", std::pair{true, true});
    ASSERT_THAT(session, Succeeds());
    const auto changes = corvane::testing::line_changes(before, read_file(dir / "corvane.toml"));
    EXPECT_TRUE(changes.removed.empty());
    EXPECT_THAT(changes.added, ElementsAre("allow_weak_crypto = true"));

    // Remembered: the next connection asks nothing.
    std::size_t asked = 0;
    for (const auto& event : d().events()) asked += event.name == "weak-crypto:confirm";
    ASSERT_THAT(connect("old"), Succeeds());
    std::size_t asked_after = 0;
    for (const auto& event : d().events()) asked_after += event.name == "weak-crypto:confirm";
    EXPECT_EQ(asked_after, asked);
}

TEST_F(SshConnectE2E, LookupErrorsAreTheReply) {
    EXPECT_THAT(connect("nowhere"), FailsWith("device 'nowhere' not found"));
}

}  // namespace
}  // namespace corvane::e2e
