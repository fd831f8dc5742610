/*
 * Drives the secret commands of the running program against a real keyring and ssh-agent, and
 * checks that stored values can be used but never come back out. The fixture first creates keys,
 * an agent and an inventory of profiles, and driver() then starts the program on them. The main
 * test enrols a password and a passphrase, resolves them, tries the refused cases and probes key
 * files. It then ends the program and searches the reply lines and log files for both values. A
 * second test starts the program on an inventory that does not parse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/ipc_driver.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {
namespace {

using corvane::testing::read_file;
using corvane::testing::Succeeds;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Values that must never show up in a reply or a log line.
constexpr const char* canary_password = "Canary-Pass-7f3a9c";
// Used twice: it encrypts the protected key and is later enrolled for the jump profile. The two
// must match or the key would not open.
constexpr const char* canary_passphrase = "Canary-Phrase-b81e2d";

// corvane-ipc with a temporary inventory of auth profiles, a real Secret
// Service, a real ssh-agent, and file logging into the temporary folder.
class SecretsE2E : public ::testing::Test {
protected:
    // Runs once before the suite's first test; driver() calls secret_service() again for the bus
    // address.
    static void SetUpTestSuite() { test_peers::secret_service(); }

    SecretsE2E() {
        // This key is not added to the agent, so the jump profile depends on the file and on the
        // passphrase kept in the keyring.
        test_peers::make_key(dir / "protected", "ed25519", canary_passphrase);
        test_peers::make_key(dir / "plain", "ecdsa");
        test_peers::make_key(dir / "second", "ed25519");
        // Two identities are loaded so that a profile without a pin has a choice to warn about;
        // the log check at the end expects "1 of 2".
        agent.add(dir / "plain");
        agent.add(dir / "second");
        // The key must exist before its fingerprint can be taken, and the pin must be known before
        // the inventory is written.
        const std::string pin = test_peers::key_fingerprint(dir / "plain", "sha512");
        std::ofstream(dir / "corvane.toml")
            << "[auth.core]\n"
               "username = \"admin\"\n"
               "secret = { backend = \"keyring\", key = \"core-admin\" }\n"
               "[auth.jump]\n"
               "username = \"ops\"\n"
               "secret = { backend = \"ssh_key\", path = \""
            << (dir / "protected").string()
            << "\", passphrase = { backend = \"keyring\", key = \"jump-pass\" } }\n"
               "[auth.plainkey]\n"
               "username = \"ops\"\n"
               "secret = { backend = \"ssh_key\", path = \""
            << (dir / "plain").string()
            << "\" }\n"
               "[auth.agent]\n"
               "username = \"ops\"\n"
               "secret = { backend = \"ssh_agent\", public_key_fingerprint = \""
            << pin
            << "\" }\n"
               "[auth.anyagent]\n"
               "username = \"ops\"\n"
               "secret = { backend = \"ssh_agent\" }\n"
               "[auth.ask]\n"
               "username = \"ops\"\n"
               "secret = { backend = \"prompt\" }\n";
        // The log folder named here is the one that logs() reads back.
        std::ofstream(dir / "config.toml")
            << "[developer]\nlog_to_file = true\nlog_dir = \"" << (dir / "logs").string() << "\"\n";
    }

    // Starts the program on the files as they are now, so a test that changes the inventory does
    // it before this call. A second call would destroy the first driver and leave earlier
    // references dangling; call it once and keep the reference.
    IpcDriver& driver() {
        m_driver.emplace(std::vector<std::pair<std::string, std::string>>{
            {"CORVANE_INVENTORY", (dir / "corvane.toml").string()},
            {"CORVANE_CONFIG", (dir / "config.toml").string()},
            {"CORVANE_LOG_TO_FILE", ""},
            {"CORVANE_LOG", "trace"},
            {"SSH_AUTH_SOCK", agent.socket().string()},
            {"HOME", (dir / "home").string()},
            {"DBUS_SESSION_BUS_ADDRESS", test_peers::secret_service().bus_address()},
        });
        return *m_driver;
    }

    // Joins the files in directory order, which is unspecified, so search the result for text but
    // do not rely on its sequence. The iterator throws if the folder does not exist yet.
    std::string logs() {
        std::string all;
        for (const auto& entry : fs::directory_iterator(dir / "logs")) all += read_file(entry.path());
        return all;
    }

    corvane::testing::TempDir dir;
    // Declared after dir because its socket path is built from it. Members are destroyed in
    // reverse, so the driver goes first, then the agent, then the folder.
    test_peers::SshAgent agent{dir / "agent.sock"};

private:
    // Optional so that the program starts in driver() and not when the fixture is built.
    std::optional<IpcDriver> m_driver;
};

TEST_F(SecretsE2E, EnrolTestAndResolveThroughTheCommands) {
    auto& d = driver();
    auto availability = d.call("secret_backend_availability");
    ASSERT_THAT(availability, Succeeds());
    // Compares the whole record, so a ready backend that also carried a hint would fail here.
    EXPECT_EQ((*availability)["keyring"], Json({{"status", "ready"}}));
    EXPECT_EQ((*availability)["ssh_agent"], Json({{"status", "ready"}}));
    EXPECT_EQ((*availability)["ssh_key"], Json({{"status", "ready"}}));
    // A record that carries a hint has it after the status.
    for (const auto& [kind, record] : availability->items())
        EXPECT_EQ(keys_of(record).front(), "status") << kind;

    // Nothing stored yet.
    EXPECT_EQ(d.call("test_secret_resolve", {{"profileName", "core"}}),
              std::unexpected(std::string("no entry for keyring reference")));

    EXPECT_EQ(d.call("enroll_secret", {{"profileName", "core"}, {"value", canary_password}}), Json(nullptr));
    // The reply gives only the length, 18 for this password, which proves the lookup worked
    // without showing the value.
    EXPECT_EQ(d.call("test_secret_resolve", {{"profileName", "core"}}),
              Json({{"length", std::string(canary_password).size()}}));
    // A separate tool looks up the entry, so the test does not rely on the program's own word. The
    // username attribute is the key from the inventory, not the profile's login name.
    auto search = test_peers::run({"secret-tool", "search", "service", "corvane", "username", "core-admin"});
    // secret-tool prints the attributes on standard error.
    EXPECT_THAT(search.out + search.err, HasSubstr("attribute.service = corvane"));
    EXPECT_THAT(search.out + search.err, HasSubstr("attribute.username = core-admin"));

    // A key profile's commands act on its passphrase, which must then open the key.
    EXPECT_EQ(d.call("enroll_secret", {{"profileName", "jump"}, {"value", canary_passphrase}}),
              Json(nullptr));
    EXPECT_EQ(d.call("test_secret_resolve", {{"profileName", "jump"}}),
              Json({{"length", std::string(canary_passphrase).size()}}));
    // An exact match: the passphrase is stored unchanged, with nothing added.
    EXPECT_EQ(test_peers::run({"secret-tool", "lookup", "service", "corvane", "username", "jump-pass"}).out,
              canary_passphrase);

    // Agent profiles prove the agent holds the key; the length is 0.
    EXPECT_EQ(d.call("test_secret_resolve", {{"profileName", "agent"}}), Json({{"length", 0}}));
    // The only agent profile without a pin. This call causes the warning that the log check below
    // looks for, so removing it would break that check.
    EXPECT_EQ(d.call("test_secret_resolve", {{"profileName", "anyagent"}}), Json({{"length", 0}}));

    // Each row must fail with exactly this text. The row with "Core" shows that profile names are
    // case-sensitive, since "core" exists.
    const struct {
        const char* cmd;
        Json args;
        std::string error;
    } refused[] = {
        {"test_secret_resolve", {{"profileName", "plainkey"}}, "this SSH key has no passphrase to set"},
        {"enroll_secret",
         {{"profileName", "plainkey"}, {"value", canary_password}},
         "this SSH key has no passphrase to set"},
        {"test_secret_resolve", {{"profileName", "ask"}}, "resolve failed: no backend supports Prompt"},
        {"enroll_secret",
         {{"profileName", "Core"}, {"value", canary_password}},
         "auth profile 'Core' not found"},
        {"enroll_secret",
         {{"profileName", "agent"}, {"value", canary_password}},
         "backend 'ssh_agent' does not support enroll"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(d.call(r.cmd, r.args), std::unexpected(r.error)) << r.cmd << " " << r.args.dump();

    const std::string protected_key = (dir / "protected").string(), plain = (dir / "plain").string();
    // Three paths go in and two records come out: the repeated path is reported once, at its first
    // position.
    EXPECT_EQ(d.call("probe_ssh_keys", {{"paths", {protected_key, plain, protected_key}}}),
              Json::parse(R"([{"path":")" + protected_key + R"(","verdict":{"status":"encrypted"}},)" +
                          R"({"path":")" + plain + R"(","verdict":{"status":"unencrypted"}}])"));
    // A path that does not exist is not an error of the call; it gets its own record, whose
    // verdict adds a detail after the status.
    auto missing = d.call("probe_ssh_keys", {{"paths", {(dir / "missing").string()}}});
    ASSERT_TRUE(missing.has_value()) << missing.error();
    ASSERT_EQ(missing->size(), 1u);
    EXPECT_EQ(keys_of((*missing)[0]), (std::vector<std::string>{"path", "verdict"}));
    EXPECT_EQ(keys_of((*missing)[0]["verdict"]), (std::vector<std::string>{"status", "detail"}));

    // The program has to end before its output and logs are searched, so that later lines are not
    // missed.
    ASSERT_EQ(d.finish(), 0);
    // Requests carry the values in; nothing carries them out.
    for (const auto& line : d.lines()) {
        EXPECT_THAT(line, Not(HasSubstr(canary_password)));
        EXPECT_THAT(line, Not(HasSubstr(canary_passphrase)));
    }
    const std::string log = logs();
    // Finding a line that must be there comes first; without it, the two checks below would also
    // pass on an empty log.
    EXPECT_THAT(log,
                HasSubstr("ssh_agent SecretRef has no public_key_fingerprint pin; using the first identity "
                          "(1 of 2 loaded). Pin a fingerprint in the auth profile to make this "
                          "deterministic."))
        << "the run's log was not captured";
    EXPECT_THAT(log, Not(HasSubstr(canary_password)));
    EXPECT_THAT(log, Not(HasSubstr(canary_passphrase)));
}

TEST_F(SecretsE2E, CommandsReportABrokenInventoryAsIs) {
    // Opening the stream truncates the inventory written by the constructor. The table header
    // lacks its closing bracket, so parsing fails before any profile can be looked up.
    std::ofstream(dir / "corvane.toml") << "[auth.core\n";
    auto& d = driver();
    auto enrolled = d.call("enroll_secret", {{"profileName", "core"}, {"value", canary_password}});
    ASSERT_FALSE(enrolled.has_value());
    EXPECT_THAT(enrolled.error(), HasSubstr("TOML parse error at"));
    // Both commands must report the same error. It is compared with the first reply because only
    // the start of the text is fixed above.
    EXPECT_EQ(d.call("test_secret_resolve", {{"profileName", "core"}}), std::unexpected(enrolled.error()));
}

}  // namespace
}  // namespace corvane::e2e
