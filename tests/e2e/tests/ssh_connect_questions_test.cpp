/*
 * Connects to SSH servers through corvane-ipc and checks which questions reach the user, how
 * often, and what a failed connection says. One SshLab serves the whole suite, while each test has
 * its own folder, inventory and driver, so the keys trusted in one test are unknown in the next. A
 * test starts its servers first, because the inventory needs their ports, then calls start() and
 * connects. The questions are counted from the events the driver has received.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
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
using ::testing::ElementsAre;

// What the user is asked while connecting, and what a failure says, through
// corvane-ipc.
class ConnectQuestionsE2E : public ::testing::Test {
protected:
    // Created once for the suite and shared by its tests; servers a test starts in it are not
    // stopped by that test.
    static void SetUpTestSuite() { lab = new SshLab(); }
    static void TearDownTestSuite() { delete lab; }

    // corvane-ipc over an inventory of these devices, each "[[device]]" text.
    IpcDriver& start(const std::string& devices) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before corvane-ipc starts and reads it. The devices come first and the shared
        // login profiles last.
        std::ofstream(dir / "corvane.toml") << devices << lab->auth();
        m_driver.emplace(lab_env(dir.path()));
        return *m_driver;
    }

    static inline SshLab* lab = nullptr;
    // Declared before the driver and therefore destroyed after it, so the folder outlives the
    // program that uses it.
    corvane::testing::TempDir dir;

private:
    std::optional<IpcDriver> m_driver;
};

TEST_F(ConnectQuestionsE2E, AHostThatSendsNoSshBannerIsNoSshServerAndNoWeakCryptoQuestion) {
    // One peer accepts the connection and says nothing, the other answers like a web server. Both
    // must lead to the same message, which names the address and not a cipher problem.
    test_peers::ScriptedSshd silent({"silent", "1"});
    test_peers::ScriptedSshd garbage({"garbage", "HTTP/1.1 400 Bad Request"});
    auto& d = start(SshLab::device("tarpit", silent.port()) + SshLab::device("web", garbage.port()));
    const struct {
        const char* device;
        std::uint16_t port;
    } cases[] = {{"tarpit", silent.port()}, {"web", garbage.port()}};
    // An answer that would allow weak crypto is supplied although no question is expected; the
    // counts below then show whether one was asked.
    for (const auto& c : cases)
        EXPECT_THAT(connect_device(d, c.device, WeakCryptoAnswer{true, false}),
                    FailsWith(fmt::format("no SSH server answered at 127.0.0.1:{}", c.port)))
            << c.device;
    EXPECT_EQ(count_events(d, "weak-crypto:confirm"), 0u);
    EXPECT_EQ(count_events(d, "host-key:confirm"), 0u);
}

TEST_F(ConnectQuestionsE2E, ARefusedPasswordIsSaidPlainlyAndTheRetryAsksNoHostKeyQuestion) {
    auto& server = lab->start(quick_shell());
    // Doubled braces are how fmt writes a literal brace, which the inline TOML table needs. The
    // device has a profile of its own so that it logs in with a password.
    auto& d = start(fmt::format(
        "[[device]]\nid = \"pw\"\nhost = \"127.0.0.1\"\nport = {}\nvendor = \"linux\"\nauth = \"pw\"\n\n"
        "[auth.pw]\nusername = \"root\"\nsecret = {{ backend = \"keyring\", key = \"e2e-root-pw\" }}\n",
        server.port()));
    ASSERT_THAT(d.call("enroll_secret", {{"profileName", "pw"}, {"value", "not-the-password"}}), Succeeds());
    // The host key question has been asked once by the time the password is refused, so the trust
    // decision comes before the login and does not depend on its success.
    EXPECT_THAT(connect_device(d, "pw"), FailsWith("The password for root@127.0.0.1 was refused"));
    EXPECT_EQ(count_events(d, "host-key:confirm"), 1u);

    // The user mends the password and tries again: the key trusted a moment
    // ago is not asked about again.
    ASSERT_THAT(d.call("enroll_secret", {{"profileName", "pw"}, {"value", server.password()}}), Succeeds());
    auto session = connect_device(d, "pw");
    ASSERT_THAT(session, Succeeds());
    // Still one in total: the second connection found the key that was accepted before the failed
    // login.
    EXPECT_EQ(count_events(d, "host-key:confirm"), 1u);
    // The quotes split the word in what the terminal echoes, while the shell prints it joined. A
    // match on "in" with a line end thus proves that the command ran.
    type(d, *session, "echo i''n\n");
    EXPECT_TRUE(output_shows(d, *session, "in\r\n"));
}

TEST_F(ConnectQuestionsE2E, FiftyFirstConnectsShareOneHostKeyQuestion) {
    // Every attempt waits unauthenticated on the question: the server must let
    // fifty wait at once.
    auto& server = lab->start(quick_shell({"MaxStartups 100"}));
    auto& d = start(SshLab::device("busy", server.port()));
    constexpr int attempts = 50;
    // The requests are sent without waiting for replies, since none can arrive before the question
    // below is answered.
    for (int i = 0; i < attempts; ++i)
        d.send_line(
            Json{{"id", fmt::format("c{}", i)}, {"cmd", "connect_device"}, {"args", {{"deviceId", "busy"}}}}
                .dump());
    const auto question = d.wait_event("host-key:confirm", std::chrono::seconds(120));
    EXPECT_EQ(question.payload["fingerprint"], server.host_fingerprint());
    // The answer repeats the host, port and fingerprint from the event, which ties the consent to
    // the key that was shown. This one reply must release all fifty attempts.
    ASSERT_THAT(d.call("verify_host_key", {{"args",
                                            {{"host", question.payload["host"]},
                                             {"port", question.payload["port"]},
                                             {"trust", true},
                                             {"fingerprint", question.payload["fingerprint"]}}}}),
                Succeeds());
    // A set, so that two connections handed the same session id would make the count fall short of
    // fifty.
    std::set<std::string> sessions;
    std::vector<std::string> failures;
    for (int i = 0; i < attempts; ++i) {
        const Json reply = d.wait_reply(fmt::format("c{}", i), std::chrono::seconds(180));
        // Failures are collected whole instead of stopping at the first, so the output shows every
        // attempt that went wrong.
        if (reply.contains("ok"))
            sessions.insert(reply["ok"].get<std::string>());
        else
            failures.push_back(reply.dump());
    }
    EXPECT_THAT(failures, ElementsAre());
    EXPECT_EQ(sessions.size(), static_cast<std::size_t>(attempts));
    EXPECT_EQ(count_events(d, "host-key:confirm"), 1u);
    // One pin.
    const std::string pins = read_file(dir / "known_hosts.toml");
    std::size_t entries = 0;
    for (auto at = pins.find("[[host]]"); at != std::string::npos; at = pins.find("[[host]]", at + 1))
        ++entries;
    // Fifty attempts learn of the same trusted key, yet it must be stored once and not once per
    // attempt.
    EXPECT_EQ(entries, 1u) << pins;
}

TEST_F(ConnectQuestionsE2E, AnRsaKeyAgainstAServerWithoutServerSigAlgsAsksForTheLegacySignature) {
    test_peers::ScriptedSshd server({"rsa-no-sig-algs"});
    const fs::path key = test_peers::make_key(dir / "id_rsa", "rsa");
    auto& d = start(fmt::format(
        "[[device]]\nid = \"old-rsa\"\nhost = \"127.0.0.1\"\nport = {}\nvendor = \"linux\"\nauth = "
        "\"rsa\"\n\n"
        "[auth.rsa]\nusername = \"neteng\"\nsecret = {{ backend = \"ssh_key\", path = \"{}\" }}\n",
        server.port(), key.string()));
    auto session = connect_device(d, "old-rsa", WeakCryptoAnswer{true, false});
    ASSERT_THAT(session, Succeeds());
    // No waiting is needed: connect_device has returned, so the question must already be among the
    // received events.
    const auto asked = d.wait_event("weak-crypto:confirm", std::chrono::seconds(0));
    EXPECT_EQ(asked.payload["kind"], "RSA key signature");
    EXPECT_EQ(asked.payload["offered"], Json::array({"ssh-rsa (SHA-1)"}));
    EXPECT_EQ(count_events(d, "weak-crypto:confirm"), 1u);
}

TEST_F(ConnectQuestionsE2E, AServerWithOnlySmallGroupsIsWeakCryptoForTheModernSet) {
    // Group exchange only, and only 2048-bit groups in the server's moduli file.
    std::ifstream system_moduli("/etc/ssh/moduli");
    std::ofstream moduli(dir / "moduli");
    std::string line;
    // The fifth field of a moduli line gives the size as one less than the number of bits, so
    // "2047" selects the 2048-bit groups. Comment lines do not have that value in fifth place and
    // drop out.
    while (std::getline(system_moduli, line)) {
        std::istringstream fields(line);
        std::string time, type, tests, tries, size;
        if (fields >> time >> type >> tests >> tries >> size && size == "2047") moduli << line << "\n";
    }
    // Closing flushes the list, so the server started next finds a complete file.
    moduli.close();
    auto& server = lab->start(quick_shell(
        {"KexAlgorithms diffie-hellman-group-exchange-sha256", "ModuliFile " + (dir / "moduli").string()}));
    auto& d = start(SshLab::device("small-groups", server.port()));
    auto session = connect_device(d, "small-groups", WeakCryptoAnswer{true, false});
    ASSERT_THAT(session, Succeeds());
    const auto asked = d.wait_event("weak-crypto:confirm", std::chrono::seconds(0));
    // The question concerns the key exchange as a whole: the method on offer uses SHA-256, and the
    // size of its groups is what makes it weak.
    EXPECT_EQ(asked.payload["kind"], "Kex");
    EXPECT_EQ(asked.payload["offered"][0], "diffie-hellman-group-exchange-sha256");
    type(d, *session, "echo g''ex\n");
    EXPECT_TRUE(output_shows(d, *session, "gex\r\n"));
}

}  // namespace
}  // namespace corvane::e2e
