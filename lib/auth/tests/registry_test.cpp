/*
 * Exercises the registry that sends a secret reference to the backend for its kind, and the cache
 * in front of it. The fixture builds the registry from backends whose state is fixed in advance
 * and a clock that the tests set by hand, so cache expiry needs no waiting. Values come from one
 * environment variable, which the tests change between calls to tell a cached answer from a fresh
 * one. The remaining tests check the refusals for references of the wrong kind.
 */
#include "auth/registry.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "auth/tests/support.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::inventory::SecretRef;
using corvane::testing::FailsWith;
using testing::block_on;
using testing::ManualClock;
namespace secret = core::inventory::secret;

// A registry whose keyring and agent are known to be absent, on a clock the
// test moves; no outside service is touched.
class RegistryTest : public ::testing::Test {
protected:
    // The clock and the environment belong to the whole process, so what an earlier test left
    // there is cleared first.
    void SetUp() override {
        ManualClock::set(0s);
        ::unsetenv("CORVANE_TEST_SECRET");
    }

    // The states given here are what the availability test reads back. `std::nullopt` gives the
    // `op` backend no search path, so it finds no tool.
    std::shared_ptr<SecretRegistry> registry = SecretRegistry::create(
        std::make_shared<KeyringBackend>(BackendAvailability::ready()),
        std::make_shared<OpBackend>(std::nullopt),
        std::make_shared<SshAgentBackend>(BackendAvailability::needs_install("no agent")), &ManualClock::now);

    Result<SecretString> resolve(const SecretRef& ref) { return block_on(registry->resolve_value(ref)); }
};

TEST_F(RegistryTest, AResolvedValueIsCachedForSixtySeconds) {
    const SecretRef ref = secret::Env{"CORVANE_TEST_SECRET"};
    ::setenv("CORVANE_TEST_SECRET", "first", 1);
    EXPECT_EQ(resolve(ref)->view(), "first");
    ::setenv("CORVANE_TEST_SECRET", "second", 1);
    // One nanosecond before the limit the old value is still served; at exactly 60 s it is not.
    // The read in between does not extend the entry's life, which counts from when the value was
    // stored.
    ManualClock::set(60s - 1ns);
    EXPECT_EQ(resolve(ref)->view(), "first");
    ManualClock::set(60s);
    EXPECT_EQ(resolve(ref)->view(), "second");
}

TEST_F(RegistryTest, FailuresAreNotCached) {
    const SecretRef ref = secret::Env{"CORVANE_TEST_SECRET"};
    // The variable is unset here. Had this failure been kept, the next call would repeat it, as
    // the clock does not move.
    EXPECT_THAT(resolve(ref), FailsWith("no entry for env reference"));
    ::setenv("CORVANE_TEST_SECRET", "", 1);
    // A variable that is set but empty is a value and not a failure.
    auto empty = resolve(ref);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // The one entry is the empty value; the failed call added nothing.
    EXPECT_EQ(block_on(registry->cache().size()), 1u);
}

// There are two kinds of refusal: no backend takes the reference at all, or its backend exists but
// has no text to give. The path in the message is escaped, so a quote or line break in it cannot
// break up the text.
TEST_F(RegistryTest, ReferencesThatYieldNoTextAreRefused) {
    const struct {
        SecretRef ref;
        std::string expected;
    } cases[] = {
        {secret::Prompt{}, "resolve failed: no backend supports Prompt"},
        {secret::EncryptedFile{"/keys/a \"b\"\n"},
         "resolve failed: no backend supports EncryptedFile { path: \"/keys/a \\\"b\\\"\\n\" }"},
        {secret::SshAgent{}, "backend 'ssh_agent' does not support resolve_value"},
        {secret::SshKey{"/k"}, "backend 'ssh_key' does not support resolve_value"},
    };
    for (const auto& c : cases) EXPECT_THAT(resolve(c.ref), FailsWith(c.expected)) << c.ref.debug_text();
}

// The prompt has no backend, so its error differs from those of backends that refuse to enroll.
TEST_F(RegistryTest, OnlyKeyringReferencesCanBeEnrolled) {
    const struct {
        SecretRef ref;
        std::string expected;
    } cases[] = {
        {secret::Op{"op://v/i/p"}, "backend 'op' does not support enroll"},
        {secret::Env{"X"}, "backend 'env' does not support enroll"},
        {secret::SshKey{"/k"}, "backend 'ssh_key' does not support enroll"},
        {secret::SshAgent{}, "backend 'ssh_agent' does not support enroll"},
        {secret::Prompt{}, "resolve failed: no backend supports Prompt"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(block_on(registry->enroll(c.ref, SecretString("v"))), FailsWith(c.expected))
            << c.ref.debug_text();
}

TEST_F(RegistryTest, KeyLoadingTakesItsPassphraseFromAnAllowedBackend) {
    corvane::testing::TempDir dir;
    const fs::path key = test_peers::make_key(dir / "id", "ed25519", "open sesame");
    // Wraps a passphrase reference in a reference to the protected key, so the cases differ just
    // in where the passphrase comes from.
    const auto with = [&](SecretRef passphrase) {
        return SecretRef(secret::SshKey(key, std::move(passphrase)));
    };

    ::setenv("CORVANE_TEST_SECRET", "open sesame", 1);
    EXPECT_TRUE(block_on(registry->load_ssh_key(with(secret::Env{"CORVANE_TEST_SECRET"}))).has_value());
    // Moves past the 60 s cache life; a passphrase stored at 0 s would otherwise still open the
    // key and hide the changed variable.
    ManualClock::set(61s);
    ::setenv("CORVANE_TEST_SECRET", "wrong", 1);
    EXPECT_THAT(block_on(registry->load_ssh_key(with(secret::Env{"CORVANE_TEST_SECRET"}))),
                FailsWith("wrong passphrase for the SSH key"));

    // The first three are refused for the kind of their passphrase reference. The fourth is not a
    // key reference at all, and the last names the protected key without a passphrase.
    const struct {
        SecretRef ref;
        std::string expected;
    } refused[] = {
        {with(secret::Prompt{}),
         "resolve failed: an SSH key passphrase cannot use the interactive `prompt` backend; use keyring, "
         "op, or env"},
        {with(secret::SshAgent{}),
         "resolve failed: an SSH key passphrase must come from a keyring, op, or env backend"},
        {with(secret::SshKey{"/other"}),
         "resolve failed: an SSH key passphrase must come from a keyring, op, or env backend"},
        {secret::Keyring{"k"}, "backend 'ssh_key' does not support load_ssh_key (wrong kind)"},
        {secret::SshKey{key},
         "this SSH key is passphrase-protected — add its passphrase to the auth profile"},
    };
    for (const auto& c : refused)
        EXPECT_THAT(block_on(registry->load_ssh_key(c.ref)), FailsWith(c.expected)) << c.ref.debug_text();
}

TEST_F(RegistryTest, AgentSessionsNeedAnAgentReference) {
    // The kind is checked first: the error speaks of the wrong kind, not of the agent being
    // absent.
    EXPECT_THAT(block_on(registry->open_ssh_agent_session(secret::Op{"op://v/i"})),
                FailsWith("backend 'ssh_agent' does not support open_session (wrong kind)"));
}

TEST_F(RegistryTest, AvailabilityListsTheFiveBackends) {
    // The kinds come in no fixed order; within a record "status" comes first.
    Json table = registry->availability();
    // Counted before the lookups, because `[]` on a JSON object that is not const adds a null
    // entry for a missing key.
    EXPECT_EQ(table.size(), 5u);
    // The hint is the text the fixture passed in, while the one for `op` below comes from the
    // backend itself.
    EXPECT_EQ(table["ssh_agent"], Json::parse(R"({"status": "needs_install", "hint": "no agent"})"));
    EXPECT_EQ(table["ssh_key"], Json::parse(R"({"status": "ready"})"));
    EXPECT_EQ(
        table["op"],
        Json::parse(
            R"({"status": "needs_install", "hint": "1Password CLI not found. Install 1Password and the op CLI from https://1password.com/downloads and https://developer.1password.com/docs/cli/get-started/, or pick another backend."})"));
    EXPECT_EQ(table["keyring"], Json::parse(R"({"status": "ready"})"));
    EXPECT_EQ(table["env"], Json::parse(R"({"status": "ready"})"));
}

}  // namespace
}  // namespace corvane::auth
