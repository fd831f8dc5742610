/*
 * Opens agent sessions against agents listening on sockets in a temporary folder, and checks which
 * identity is chosen, which agent it came from and the exact error texts. The fixture creates the
 * keys and points SSH_AUTH_SOCK and HOME into that folder; a test then loads the keys it needs and
 * opens a session with or without a pin. The second agent exists only in tests that call
 * `onepassword`, so its absence can be tested too. The environment is shared by the whole process,
 * so these tests must not run side by side in one process.
 */
#include "auth/agent.hpp"

#include <cstdlib>

#include "auth/backends/ssh_agent.hpp"
#include "auth/tests/support.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::auth {
namespace {

using corvane::testing::Succeeds;
namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::TempDir;
using test_peers::key_fingerprint;
using test_peers::make_key;
using test_peers::SshAgent;
using testing::block_on;
using ::testing::HasSubstr;

// Keys of three kinds, the agent named by SSH_AUTH_SOCK, and a home folder
// where a second agent can stand in for the 1Password one.
class AgentTest : public ::testing::Test {
protected:
    // The members below are built before this body runs, so the agent's socket path is already
    // known. Setting both variables afresh for each test also undoes what an earlier test changed
    // or unset.
    AgentTest() {
        fs::create_directories(dir / "home");
        for (const char* type : {"ed25519", "rsa", "ecdsa"}) make_key(dir / type, type);
        // No test loads this key into an agent, so its fingerprint serves as a well-formed pin
        // that matches nothing.
        make_key(dir / "spare", "ed25519");
        ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
        ::setenv("HOME", (dir / "home").c_str(), 1);
    }

    // The 1Password agent socket in the home folder.
    SshAgent& onepassword() {
        fs::create_directories(dir / "home/.1password");
        // Started on the first call only; later calls return the same agent with the keys it
        // already holds.
        if (!m_onepassword) m_onepassword.emplace(dir / "home/.1password/agent.sock");
        return *m_onepassword;
    }

    static Result<SshAgentSession> open(std::optional<std::string> pin) {
        return block_on(SshAgentSession::open(std::move(pin)));
    }

    // Declared ahead of both agents because their socket paths are built from it. Members are
    // destroyed in reverse order, so the agents go before the folder does.
    TempDir dir;
    SshAgent agent{dir / "agent.sock"};

private:
    std::optional<SshAgent> m_onepassword;
};

// Three key types and two hashes make six sessions. All three keys are loaded throughout, so
// taking the first identity regardless of the pin would fail for the other two.
TEST_F(AgentTest, APinChoosesItsIdentityInEitherHashForm) {
    for (const char* type : {"ed25519", "rsa", "ecdsa"}) agent.add(dir / type);
    for (const char* type : {"ed25519", "rsa", "ecdsa"})
        for (const char* hash : {"sha256", "sha512"}) {
            // The unqualified name is the test peer's function, while `auth::key_fingerprint`
            // below is the code under test; the check compares one against the other.
            const std::string pin = key_fingerprint(dir / type, hash);
            auto session = open(pin);
            ASSERT_TRUE(session.has_value()) << type << " " << hash << ": " << session.error().message();
            // `hash` is a C string, so one side is made a std::string to compare text and not
            // addresses. The peer takes the lower-case name, the code under test the upper-case
            // one.
            EXPECT_EQ(auth::key_fingerprint(session->public_key(),
                                            hash == std::string("sha256") ? "SHA256" : "SHA512"),
                      pin);
            EXPECT_EQ(session->origin(), AgentOrigin::ssh_auth_sock);
        }
}

TEST_F(AgentTest, TheChosenIdentitySignsThroughTheSession) {
    agent.add(dir / "rsa");
    auto session = open(key_fingerprint(dir / "rsa"));
    ASSERT_THAT(session, Succeeds());
    auto signature = block_on(session->sign("data to sign", 4));
    ASSERT_THAT(signature, Succeeds());
    // The algorithm name sits inside a binary signature blob, so the test searches for it and does
    // not compare the whole. Passing 4 to `sign` is expected to give the SHA-512 variant.
    EXPECT_NE(signature->find("rsa-sha2-512"), std::string::npos);
}

TEST_F(AgentTest, WithoutAPinTheFirstIdentityIsUsed) {
    // Loaded in the reverse of the order in which the fixture creates them, so the expected key is
    // first because of the agent's order.
    agent.add(dir / "ecdsa");
    agent.add(dir / "ed25519");
    auto session = open(std::nullopt);
    ASSERT_THAT(session, Succeeds());
    EXPECT_EQ(auth::key_fingerprint(session->public_key()), key_fingerprint(dir / "ecdsa"));
}

// Covers two kinds of emptiness: the only agent holds nothing, and then the second agent is
// reachable but holds nothing.
TEST_F(AgentTest, AnEmptyAgentIsExplained) {
    EXPECT_THAT(
        open(std::nullopt),
        FailsWith("resolve failed: ssh agent has no identities loaded. Run `ssh-add ~/.ssh/<key>` or, in "
                  "1Password, enable the SSH agent and turn on the key."));
    // Called for its effect alone: it starts the second agent without keys. The pinned rsa key is
    // missing from the first agent, so the search moves on and the second agent's emptiness is
    // what gets reported.
    onepassword();
    agent.add(dir / "ed25519");
    EXPECT_THAT(
        open(key_fingerprint(dir / "rsa")),
        FailsWith("resolve failed: the 1Password SSH agent is reachable but serving no keys — 1Password is "
                  "locked, or the key isn't authorized for the agent. Unlock 1Password and confirm the key "
                  "is enabled."));
}

// The first agent holds ed25519 and the second holds rsa, so a pin for rsa can be met only by
// going on to the second.
TEST_F(AgentTest, APinnedKeyMissingHereIsLookedUpInThe1PasswordAgent) {
    agent.add(dir / "ed25519");
    onepassword().add(dir / "rsa");
    auto session = open(key_fingerprint(dir / "rsa", "sha512"));
    ASSERT_THAT(session, Succeeds());
    // The origin tells the two agents apart, which the public key alone would not.
    EXPECT_EQ(session->origin(), AgentOrigin::one_password_agent);

    // Missing from both: the second agent's answer, listing its own keys.
    const std::string spare = key_fingerprint(dir / "spare");
    // The list names rsa alone. Had the first agent's failure been reported, ed25519 would stand
    // there instead.
    EXPECT_THAT(open(spare),
                FailsWith("resolve failed: no agent identity matches pin \"" + spare +
                          "\". Loaded identities: [" + key_fingerprint(dir / "rsa") +
                          "]. Either fix the auth profile's fingerprint or `ssh-add` the missing key."));
}

// Nothing calls `onepassword` here, so its socket does not exist and the error has to come from
// the first agent.
TEST_F(AgentTest, WithoutA1PasswordSocketTheFirstFailureStands) {
    agent.add(dir / "ed25519");
    agent.add(dir / "ecdsa");
    const std::string spare = key_fingerprint(dir / "spare", "sha512");
    // Loaded identities appear in the order they were added, and in the hash form of the pin, here
    // sha512, so that a user can compare them directly.
    EXPECT_THAT(open(spare),
                FailsWith("resolve failed: no agent identity matches pin \"" + spare +
                          "\". Loaded identities: [" + key_fingerprint(dir / "ed25519", "sha512") + ", " +
                          key_fingerprint(dir / "ecdsa", "sha512") +
                          "]. Either fix the auth profile's fingerprint or `ssh-add` the missing key."));
    // Four malformed pins: an MD5 fingerprint, a known prefix with nothing after it, an
    // unsupported hash name and text without a prefix. Each must be refused as invalid and not
    // reported as a key that is missing.
    for (const char* pin :
         {"MD5:16:27:ac:a5:76:28:2d:36:63:1b:56:4d:eb:df:a6:48", "SHA256:", "SHA1:abc", "nope"})
        EXPECT_THAT(open(pin),
                    FailsWith(std::string("resolve failed: auth profile pin \"") + pin +
                              "\" is not a valid OpenSSH fingerprint (expected `SHA256:<base64>`)"));
}

TEST_F(AgentTest, AnUnreachableAgentNamesTheCause) {
    ::setenv("SSH_AUTH_SOCK", (dir / "gone.sock").c_str(), 1);
    // The message is the cause, a full stop and the hint. This cause ends with a full stop of its
    // own, hence the two in a row.
    EXPECT_THAT(
        open(std::nullopt),
        FailsWith(
            "backend 'ssh_agent' unavailable: could not connect to SSH agent via $SSH_AUTH_SOCK: Unable "
            "to connect to ssh-agent. The environment variable `SSH_AUTH_SOCK` was set, but it points "
            "to a nonexistent file or directory.. " +
            std::string(agent_contention_hint)));
    ::unsetenv("SSH_AUTH_SOCK");
    // With the variable unset, the raw byte stream is opened in place of a session and is expected
    // to report its failure with the same wording.
    EXPECT_THAT(
        block_on(open_agent_byte_stream()),
        FailsWith("backend 'ssh_agent' unavailable: could not connect to SSH agent via $SSH_AUTH_SOCK: "
                  "Environment variable `SSH_AUTH_SOCK` not found. " +
                  std::string(agent_contention_hint)));
}

TEST_F(AgentTest, TheBackendProbesAgainWhenTheAgentWasNotThere) {
    agent.add(dir / "ed25519");
    const core::inventory::SecretRef pinned =
        core::inventory::secret::SshAgent{key_fingerprint(dir / "ed25519")};
    ::unsetenv("SSH_AUTH_SOCK");
    // Built while the variable is unset, so the state it starts with is "no agent". The same
    // object is used to the end, which makes every later change of state its own doing.
    SshAgentBackend backend;
    ASSERT_EQ(backend.availability().hint,
              "No $SSH_AUTH_SOCK in Corvane's environment. " + std::string(agent_contention_hint));
    EXPECT_THAT(block_on(backend.open_session(pinned)),
                FailsWith("backend 'ssh_agent' unavailable: No $SSH_AUTH_SOCK in Corvane's environment. " +
                          std::string(agent_contention_hint)));

    // The agent appears: the next use finds it.
    ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
    // Succeeds only if the backend looks again, since its recorded state still says that there is
    // no agent.
    EXPECT_TRUE(block_on(backend.open_session(pinned)).has_value());
    EXPECT_TRUE(backend.availability().is_ready());

    // It goes away: the failed dial records that.
    const std::string path = agent.socket().string();
    agent = SshAgent(dir / "other.sock");
    EXPECT_THAT(block_on(backend.open_session(pinned)),
                FailsWith(HasSubstr("could not connect to SSH agent")));
    // Read after the failed open with no other call in between, so the status can only come from
    // that attempt.
    EXPECT_EQ(backend.availability().status, BackendAvailability::Status::needs_install);
    EXPECT_THAT(backend.availability().hint, ::testing::StartsWith("SSH agent socket at " + path));
}

// Runs without the fixture, as it needs a certificate and its own pair of keys.
TEST(AgentFingerprint, ACertificateIsKnownByTheKeyItCertifies) {
    TempDir dir;
    make_key(dir / "ca", "ed25519");
    make_key(dir / "user", "ecdsa");
    // Signs the user's public key with the other key as the authority, which writes the
    // certificate next to it. The command must exit with 0, or there would be no certificate to
    // load.
    ASSERT_EQ(test_peers::run({"ssh-keygen", "-q", "-s", (dir / "ca").string(), "-I", "id", "-n", "u",
                               (dir / "user.pub").string()})
                  .status,
              0);
    SshAgent agent(dir / "agent.sock");
    agent.add(dir / "user");  // adds user-cert.pub beside it too
    ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
    auto client = block_on(AgentClient::connect(agent.socket().string()));
    ASSERT_TRUE(client.has_value());
    auto identities = block_on(client->request_identities());
    ASSERT_THAT(identities, Succeeds());
    // The plain key and its certificate are listed as separate identities, so the loop below
    // covers both forms.
    ASSERT_EQ(identities->size(), 2u);
    // The two blobs differ, yet both must give the plain key's fingerprint, so that a pin made
    // from the key also fits its certificate.
    for (const auto& identity : *identities)
        EXPECT_EQ(auth::key_fingerprint(identity.key_blob), key_fingerprint(dir / "user"));
}

}  // namespace
}  // namespace corvane::auth
