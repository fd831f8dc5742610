/*
 * Opens sessions on real SSH servers through corvane-ipc and follows them from the first host key
 * to the closed connection. Three servers are started once for the suite: a jump host, a target
 * and one limited to old algorithms. Each test then gets a new folder, inventory and driver, so
 * trust and consent saved by one test do not reach another. The PuTTY key test at the end stands
 * apart, with its own lab and driver.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/ipc_driver.hpp"
#include "support/ssh_lab.hpp"
#include "support/terminal.hpp"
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

// corvane-ipc over an inventory of real servers: a jump host, a target behind
// it, a legacy-only server and a jump host whose port is closed.
class SshConnectE2E : public ::testing::Test {
protected:
    // The servers belong to the lab, and the static pointers only refer to them, so they must not
    // be used after the lab is deleted.
    static void SetUpTestSuite() {
        lab = new SshLab();
        jump = &lab->start();
        target = &lab->start();
        // Each of the four algorithm lists is cut down to a single old choice, so no modern
        // combination is left to agree on and the weak crypto question cannot be avoided.
        auto legacy_options =
            quick_shell({"KexAlgorithms diffie-hellman-group14-sha1", "HostKeyAlgorithms ssh-rsa",
                         "Ciphers aes128-cbc", "MACs hmac-sha1"});
        // The only host key algorithm allowed above is ssh-rsa, which needs an RSA key; with a key
        // of another type the server would have nothing to offer.
        legacy_options.host_key_type = "rsa";
        legacy = &lab->start(legacy_options);
    }
    static void TearDownTestSuite() { delete lab; }

    // Runs before each test, after SetUpTestSuite has started the servers whose ports it needs.
    // "behind-dead" points at the working target, so a failure there can only come from its jump
    // host, whose port has no listener.
    SshConnectE2E() {
        std::ofstream(dir / "corvane.toml")
            << SshLab::device("jump", jump->port())
            << SshLab::device("target", target->port(), "jump_via = \"jump\"")
            << SshLab::device("old", legacy->port()) << SshLab::device("dead-jump", test_peers::free_port())
            << SshLab::device("behind-dead", target->port(), "jump_via = \"dead-jump\"") << lab->auth();
        m_driver.emplace(lab_env(dir.path()));
    }

    IpcDriver& d() { return *m_driver; }

    static inline SshLab* lab = nullptr;
    static inline test_peers::Sshd* jump = nullptr;
    static inline test_peers::Sshd* target = nullptr;
    static inline test_peers::Sshd* legacy = nullptr;
    // Must stay above the driver, which is destroyed first and uses this folder until then.
    corvane::testing::TempDir dir;

private:
    std::optional<IpcDriver> m_driver;
};

TEST_F(SshConnectE2E, ADeviceConnectsAndItsShellAnswers) {
    auto session = connect_device(d(), "jump");
    ASSERT_THAT(session, Succeeds());
    EXPECT_EQ(session->size(), 36u);
    // The key accepted during the connection is written to the folder of this test, not to the
    // user's own list.
    EXPECT_THAT(read_file(dir / "known_hosts.toml"), HasSubstr(jump->host_fingerprint()));

    // The terminal echoes the typed line with its quotes, and only the shell's output has the two
    // letters joined. Matching "hi" therefore cannot succeed on the echo alone.
    type(d(), *session, "echo h''i\n");
    EXPECT_TRUE(output_shows(d(), *session, "hi\r\n"));

    auto listed = d().call("list_open_sessions");
    ASSERT_THAT(listed, Succeeds());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_THAT(keys_of((*listed)[0]), ElementsAre("session_id", "host", "port", "username", "opened_at"));

    // Padded base64 is refused before the id is even looked up.
    EXPECT_THAT(d().call("send_input", {{"sessionId", "nope"}, {"dataB64", "YQ=="}}),
                FailsWith("invalid base64 input: Invalid padding"));

    // The shell ends: every byte before the end arrives, then one closed event.
    type(d(), *session, "echo last-words; exit\n");
    // Waiting for the closed event first makes the next check meaningful: whatever output is
    // missing by now was lost, not late.
    auto closed = d().wait_event("pty:" + *session + ":closed");
    EXPECT_EQ(closed.payload["reason"], "remote closed the channel");
    EXPECT_THAT(output_of(d(), *session), HasSubstr("last-words\r\n"));

    // A session whose shell has ended stays known until it is disconnected, so the first call
    // succeeds and removes it, and the second no longer finds it.
    EXPECT_THAT(d().call("disconnect_session", {{"sessionId", *session}}), Succeeds());
    EXPECT_THAT(d().call("disconnect_session", {{"sessionId", *session}}),
                FailsWith("session " + *session + " not found"));
}

TEST_F(SshConnectE2E, ThroughAJumpHost) {
    auto session = connect_device(d(), "target");
    ASSERT_THAT(session, Succeeds());
    type(d(), *session, "echo via-j''ump\n");
    EXPECT_TRUE(output_shows(d(), *session, "via-jump\r\n"));

    auto failed = connect_device(d(), "behind-dead");
    ASSERT_FALSE(failed.has_value());
    // The port was picked when the inventory was written, so the comparison stops just before it.
    // The prefix makes clear that the jump host failed and not the target.
    EXPECT_THAT(failed.error(), ::testing::StartsWith("via jump host dead-jump (127.0.0.1:"));
}

TEST_F(SshConnectE2E, WeakCryptoConsentIsRememberedOnTheDevice) {
    // The first answer refuses, and the error must name the user's decision instead of a failed
    // negotiation.
    EXPECT_THAT(
        connect_device(d(), "old", WeakCryptoAnswer{false, false}),
        FailsWith("user declined to allow weak crypto for 127.0.0.1:" + std::to_string(legacy->port())));

    // Read after the refusal, so the difference below holds only what the accepted connection
    // changed.
    const std::string before = read_file(dir / "corvane.toml");
    auto session = connect_device(d(), "old", WeakCryptoAnswer{true, true});
    ASSERT_THAT(session, Succeeds());
    // One line added and none removed shows that the inventory was edited in place and not written
    // anew.
    const auto changes = corvane::testing::line_changes(before, read_file(dir / "corvane.toml"));
    EXPECT_TRUE(changes.removed.empty());
    EXPECT_THAT(changes.added, ElementsAre("allow_weak_crypto = true"));

    // Remembered: the next connection asks nothing.
    std::size_t asked = 0;
    // Each comparison yields 0 or 1, so the sum is the number of weak crypto questions so far. The
    // events of the earlier connections are still in the list, which is why the totals before and
    // after are compared.
    for (const auto& event : d().events()) asked += event.name == "weak-crypto:confirm";
    ASSERT_THAT(connect_device(d(), "old"), Succeeds());
    std::size_t asked_after = 0;
    for (const auto& event : d().events()) asked_after += event.name == "weak-crypto:confirm";
    EXPECT_EQ(asked_after, asked);
}

// sshd serves each connection in processes of its own, below the listener;
// they end when the connection's socket closes, not when its shell does.
TEST_F(SshConnectE2E, DisconnectClosesTheConnectionAndItsJumpChain) {
    // Counts the processes below the listener, which is zero when no connection is open.
    const auto serving = [](const test_peers::Sshd* server) {
        return test_peers::descendants(server->pid()).size();
    };
    // Left from the tests before, whose corvane-ipc is gone.
    const auto idle = [&](const std::vector<const test_peers::Sshd*>& servers) {
        // Polls every 50 milliseconds for up to ten seconds, because processes take a moment to
        // end after their socket closes. All servers of the chain must be at zero in the same
        // pass.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(50)))
            if (std::ranges::all_of(servers, [&](auto* s) { return serving(s) == 0; })) return true;
        return false;
    };
    struct Case {
        const char* device;
        std::vector<const test_peers::Sshd*> chain;
    };
    // The second case needs both servers: closing only the connection to the target would leave
    // the one to the jump host open.
    for (const Case& c : {Case{"jump", {jump}}, Case{"target", {jump, target}}}) {
        // Starting from zero makes the later check count: processes seen after connecting belong
        // to this session.
        ASSERT_TRUE(idle(c.chain)) << c.device;
        auto session = connect_device(d(), c.device);
        ASSERT_THAT(session, Succeeds()) << c.device;
        type(d(), *session, "echo h''i\n");
        EXPECT_TRUE(output_shows(d(), *session, "hi\r\n")) << c.device;
        for (const auto* server : c.chain) EXPECT_GT(serving(server), 0u) << c.device;

        EXPECT_THAT(d().call("disconnect_session", {{"sessionId", *session}}), Succeeds());
        EXPECT_TRUE(idle(c.chain)) << c.device << ": the connection stayed open after disconnect_session";
    }
}

TEST_F(SshConnectE2E, LookupErrorsAreTheReply) {
    // The reply carries the lookup error itself, with no mention of a network or a login.
    EXPECT_THAT(connect_device(d(), "nowhere"), FailsWith("device 'nowhere' not found"));
}

// PuTTY keys of both formats, one of them protected, through auth profiles.
TEST(PuttyKeyE2E, AuthProfilesWithPpkKeysLogIn) {
    SshLab lab;
    test_peers::Sshd& server = lab.start();
    corvane::testing::TempDir dir;
    // The two keys differ in type, in format version and in protection, so between them they cover
    // both ways of reading a PPK file. An empty passphrase leaves the first one unprotected.
    const fs::path plain = test_peers::make_ppk(dir / "rsa-v2.ppk", "rsa", 2, "", 2048);
    const fs::path locked = test_peers::make_ppk(dir / "ed25519-v3.ppk", "ed25519", 3, "e2e ppk pass");
    server.authorize(plain);
    server.authorize(locked);
    std::ofstream toml(dir / "corvane.toml");
    // Device and profile share one name, so "plain" logs in with the first key and "locked" with
    // the second, on the same server.
    for (const char* name : {"plain", "locked"})
        toml << fmt::format(
            "[[device]]\nid = \"{0}\"\nhost = \"127.0.0.1\"\nport = {1}\nvendor = \"linux\"\nauth = "
            "\"{0}\"\n\n",
            name, server.port());
    toml << fmt::format(
        "[auth.plain]\nusername = \"root\"\nsecret = {{ backend = \"ssh_key\", path = \"{}\" }}\n"
        "[auth.locked]\nusername = \"root\"\nsecret = {{ backend = \"ssh_key\", path = \"{}\", passphrase = "
        "{{ backend = \"env\", var = \"CORVANE_E2E_PPK_PASS\" }} }}\n",
        plain.string(), locked.string());
    // The stream is a named variable here, so it has to be closed by hand before the driver reads
    // the file.
    toml.close();
    auto env = lab_env(dir.path());
    // The profile holds only the name of this variable, so the passphrase must be in the
    // environment before corvane-ipc starts.
    env.emplace_back("CORVANE_E2E_PPK_PASS", "e2e ppk pass");
    IpcDriver d(env);

    // Probing is given just the paths, so it can tell that a key is encrypted without having its
    // passphrase. The verdicts come back in the order of the request.
    EXPECT_EQ(d.call("probe_ssh_keys", {{"paths", {plain.string(), locked.string()}}}),
              Json::parse(R"([{"path":")" + plain.string() + R"(","verdict":{"status":"unencrypted"}},)" +
                          R"({"path":")" + locked.string() + R"(","verdict":{"status":"encrypted"}}])"));
    for (const char* name : {"plain", "locked"}) {
        auto session = connect_device(d, name);
        ASSERT_THAT(session, Succeeds()) << name;
        type(d, *session, "echo p''pk\n");
        EXPECT_TRUE(output_shows(d, *session, "ppk\r\n")) << name;
    }
}

}  // namespace
}  // namespace corvane::e2e
