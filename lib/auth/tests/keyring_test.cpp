/*
 * Tests the keyring backend, the registry's cache over it and the time limit of the calls beneath.
 * The suite starts the private keyring service once, and its tests share the entries stored there,
 * so each uses names of its own. Some steps go around the backend, through secret-tool or
 * `secret_service` directly, to see what another client sees or to change an entry unnoticed. The
 * last test halts the daemon and has to resume it before the final lookup.
 */
#include "auth/backends/keyring.hpp"

#include <signal.h>

#include "auth/registry.hpp"
#include "auth/secret_service.hpp"
#include "auth/tests/support.hpp"
#include "testing/expected.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::auth {
namespace {

using corvane::testing::Succeeds;
using namespace std::chrono_literals;
using corvane::testing::FailsWith;
using testing::block_on;
using testing::ManualClock;
namespace secret = core::inventory::secret;

// Every test here talks to a real gnome-keyring-daemon on a private bus.
class KeyringTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test_peers::secret_service(); }
};

TEST_F(KeyringTest, EnrolledSecretsResolveUnderTheServiceCorvane) {
    KeyringBackend backend;
    ASSERT_TRUE(backend.availability().is_ready()) << backend.availability().hint;
    // The space and the non-ASCII letter check that the password comes back byte for byte.
    ASSERT_TRUE(
        block_on(backend.enroll(secret::Keyring{"router-admin"}, SecretString("pa55 wörd"))).has_value());
    auto value = block_on(backend.resolve_value(secret::Keyring{"router-admin"}));
    ASSERT_THAT(value, Succeeds());
    EXPECT_EQ(value->view(), "pa55 wörd");

    // Another client finds it by the same attributes.
    auto lookup =
        test_peers::run({"secret-tool", "lookup", "service", "corvane", "username", "router-admin"});
    EXPECT_EQ(lookup.out, "pa55 wörd");

    // Replacing keeps one entry.
    ASSERT_TRUE(
        block_on(backend.enroll(secret::Keyring{"router-admin"}, SecretString("second"))).has_value());
    // The same name now gives the second password, so the new value has taken the place of the
    // first.
    EXPECT_EQ(block_on(backend.resolve_value(secret::Keyring{"router-admin"}))->view(), "second");
}

TEST_F(KeyringTest, AMissingEntryIsNoEntry) {
    KeyringBackend backend;
    EXPECT_THAT(block_on(backend.resolve_value(secret::Keyring{"never-stored"})),
                FailsWith("no entry for keyring reference"));
}

TEST_F(KeyringTest, TheProbeLeavesNoEntryBehind) {
    KeyringBackend backend;
    ASSERT_TRUE(backend.availability().is_ready());
    auto search = test_peers::run({"secret-tool", "search", "--all", "service", "corvane"});
    EXPECT_EQ(search.out.find("__corvane_keyring_probe_"), std::string::npos) << search.out;
}

TEST_F(KeyringTest, AKeyringFoundUnavailableEarlierIsProbedAgainOnUse) {
    // Starts from a recorded failure although the daemon is running. Enrolling can succeed only if
    // the backend probes again and does not trust that record.
    KeyringBackend backend(BackendAvailability::needs_install("was not running"));
    ASSERT_TRUE(block_on(backend.enroll(secret::Keyring{"late"}, SecretString("v"))).has_value());
    EXPECT_TRUE(backend.availability().is_ready());
}

TEST_F(KeyringTest, EnrollingDropsTheCachedValue) {
    // The clock stays at 0 for the whole test, so no entry can expire, and a changed answer can
    // only come from the invalidation in `enroll`.
    ManualClock::set(0s);
    // The registry needs all three backends, but only the keyring takes part; the other two get
    // fixed starting values.
    auto registry = SecretRegistry::create(
        std::make_shared<KeyringBackend>(), std::make_shared<OpBackend>(std::nullopt),
        std::make_shared<SshAgentBackend>(BackendAvailability::ready()), &ManualClock::now);
    const core::inventory::SecretRef ref = secret::Keyring{"cached"};
    ASSERT_TRUE(block_on(registry->enroll(ref, SecretString("old"))).has_value());
    // This read misses and fills the cache with "old", which the later steps rely on.
    EXPECT_EQ(block_on(registry->resolve_value(ref))->view(), "old");
    // Changed behind the registry's back: the cache still answers.
    ASSERT_TRUE(secret_service::store("corvane", "cached", SecretString("outside")).has_value());
    EXPECT_EQ(block_on(registry->resolve_value(ref))->view(), "old");
    ASSERT_TRUE(block_on(registry->enroll(ref, SecretString("new"))).has_value());
    // The enrolment dropped "old", so this read goes to the keyring, where "new" has replaced
    // "outside".
    EXPECT_EQ(block_on(registry->resolve_value(ref))->view(), "new");
}

// A keyring that stops answering ends every kind of call at its limit, the
// lookup with its own kind, and serves again once it resumes.
TEST_F(KeyringTest, AStoppedKeyringEndsEachCallAtItsLimit) {
    // Stored while the daemon still answers, so that the lookup after the resume has something to
    // find.
    ASSERT_THAT(secret_service::store("corvane", "stall-check", SecretString("before")), Succeeds());
    const pid_t daemon = test_peers::secret_service().keyring_pid();
    ASSERT_GT(daemon, 0);
    test_peers::StoppedProcess stopped(daemon);
    // Confirmed before any call is made, since a daemon still running would answer and the
    // timeouts would not occur.
    ASSERT_TRUE(stopped.stopped());

    // Three calls at this limit take about 0.9 s, where the default of 15 s would take 45 s. Not
    // being whole seconds, it also gives the message in ms.
    const auto limit = 300ms;
    const std::string expected = "the keyring did not answer within 300 ms";
    auto lookup = secret_service::lookup("corvane", "stall-check", limit);
    ASSERT_FALSE(lookup.has_value());
    EXPECT_EQ(lookup.error().kind(), secret_service::LookupError::Kind::timed_out);
    EXPECT_EQ(lookup.error().message(), expected);
    // `store` and `clear` return plain error text without a kind, so the whole result is compared
    // with the expected message.
    EXPECT_EQ(secret_service::store("corvane", "stall-other", SecretString("x"),
                                    secret_service::Collection::default_, limit),
              std::unexpected(expected));
    EXPECT_EQ(secret_service::clear("corvane", "stall-other", limit), std::unexpected(expected));

    stopped.resume();
    // Uses the default limit, which leaves the resumed daemon ample time to answer.
    auto again = secret_service::lookup("corvane", "stall-check");
    ASSERT_THAT(again, Succeeds());
    EXPECT_EQ(again->view(), "before");
}

}  // namespace
}  // namespace corvane::auth
