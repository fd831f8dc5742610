/*
 * Checks the token store that keeps an access and a refresh token in the desktop keyring, and how
 * the cloud client uses it at sign-out. Tests write or read entries with the secret-tool program,
 * so the store is compared with an independent view of the same keyring. A counting wrapper shows
 * when the store goes to the keyring and when it answers from memory, and can refuse writes or
 * deletes. The last test covers the choice of account name from the environment.
 */
#include "cloud_client/tokens.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud_client/client.hpp"
#include "cloud_client/testing/fake_cloud.hpp"
#include "rt/runtime.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::cloud_client {
namespace {

using corvane::testing::block_on;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;

// Looks at the output and not at the exit status, so a missing entry reads as an empty string; the
// checks after a clear rely on that.
std::string secret_tool_lookup(const std::string& user) {
    return test_peers::run({"secret-tool", "lookup", "service", "corvane-cloud", "username", user}).out;
}

void secret_tool_store(const std::string& user, const std::string& value) {
    // The value is passed as input and not as an argument, since secret-tool reads the secret from
    // there.
    auto r = test_peers::run(
        {"secret-tool", "store", "--label=t", "service", "corvane-cloud", "username", user}, {}, value);
    ASSERT_EQ(r.status, 0) << r.err;
}

using Pair = std::pair<std::string, std::string>;

// Counts the keyring calls that reach the real keyring; can refuse a kind of call.
class CountingKeyring final : public Keyring {
public:
    std::expected<core::SecretString, auth::secret_service::LookupError> lookup(
        const std::string& s, const std::string& u) override {
        ++lookups;
        return secret_service_keyring()->lookup(s, u);
    }
    std::expected<void, std::string> store(const std::string& s, const std::string& u,
                                           const core::SecretString& v) override {
        // Refuses before the real keyring is touched, so the stored entries stay as they were.
        if (refuse_store) return std::unexpected(std::string("the keyring refused the write"));
        return secret_service_keyring()->store(s, u, v);
    }
    std::expected<void, std::string> remove(const std::string& s, const std::string& u) override {
        if (refuse_remove) return std::unexpected(std::string("the keyring refused the delete"));
        return secret_service_keyring()->remove(s, u);
    }
    // Atomic, so a test may read the count or flip a switch whichever thread the store makes its
    // keyring calls on.
    std::atomic<int> lookups = 0;
    std::atomic<bool> refuse_store = false;
    std::atomic<bool> refuse_remove = false;
};

// Every test here talks to a real gnome-keyring-daemon on a private bus.
class KeyringTokenStoreTest : public ::testing::Test {
protected:
    // The service is set up once for the suite, so entries outlive a single test. The tests keep
    // apart by using different account names, and a new one should do the same.
    static void SetUpTestSuite() { test_peers::secret_service(); }

    template <class T>
    T run(asio::awaitable<T> op) {
        return block_on(m_rt.executor(), std::move(op));
    }
    // Tells a failed read, which fails the test, from a read that finds no pair, which gives
    // nullopt. The error text is evaluated only when the expectation fails, so error() is not
    // called on a good result. The tokens are copied out before the local pair is destroyed.
    std::optional<std::pair<std::string, std::string>> read(TokenStore& store) {
        auto pair = run(store.read());
        EXPECT_TRUE(pair.has_value()) << pair.error().message();
        if (!pair || !*pair) return std::nullopt;
        return std::pair{std::string((*pair)->access.view()), std::string((*pair)->refresh.view())};
    }

    rt::Runtime m_rt{2, 2};
};

TEST_F(KeyringTokenStoreTest, ReadsBothEntriesOnceThenFromMemory) {
    secret_tool_store("alice:access_token", "A1");
    secret_tool_store("alice:refresh_token", "R1");
    auto keyring = std::make_shared<CountingKeyring>();
    KeyringTokenStore store("alice", keyring);
    EXPECT_EQ(read(store), Pair("A1", "R1"));
    EXPECT_EQ(read(store), Pair("A1", "R1"));
    // Two lookups, one for each entry, come from the first read; the second read adds none.
    EXPECT_EQ(keyring->lookups, 2);
}

TEST_F(KeyringTokenStoreTest, HalfAPairIsNoPairAndIsNotCached) {
    for (const char* present : {"access_token", "refresh_token"}) {
        SCOPED_TRACE(present);
        const std::string account = std::string("half-") + present;
        secret_tool_store(account + ":" + present, "only");
        auto keyring = std::make_shared<CountingKeyring>();
        KeyringTokenStore store(account, keyring);
        EXPECT_EQ(read(store), std::nullopt);
        // How many lookups it takes to notice the gap is left open, since the store may stop at
        // the first missing entry. The second read must cost the same again: 1 becomes 2, or 2
        // becomes 4. A remembered "no pair" would leave the count at its first value.
        const int first = keyring->lookups;
        EXPECT_EQ(read(store), std::nullopt);
        EXPECT_EQ(keyring->lookups, 2 * first);
    }
}

TEST_F(KeyringTokenStoreTest, WriteAndClearReachTheKeyring) {
    KeyringTokenStore store("bob");
    ASSERT_THAT(run(store.write({core::SecretString(std::string_view("A2")),
                                 core::SecretString(std::string_view("R2"))})),
                Succeeds());
    EXPECT_EQ(secret_tool_lookup("bob:access_token"), "A2");
    EXPECT_EQ(secret_tool_lookup("bob:refresh_token"), "R2");
    // After the write the store must return the new pair, and after the clear below it must return
    // none, so memory has to follow the keyring both ways.
    EXPECT_EQ(read(store), Pair("A2", "R2"));
    ASSERT_THAT(run(store.clear()), Succeeds());
    EXPECT_EQ(secret_tool_lookup("bob:access_token"), "");
    EXPECT_EQ(secret_tool_lookup("bob:refresh_token"), "");
    EXPECT_EQ(read(store), std::nullopt);
    // Clearing nothing is fine.
    EXPECT_THAT(run(store.clear()), Succeeds());
}

TEST_F(KeyringTokenStoreTest, RefusedCallsLeaveTheCacheAsItWas) {
    auto keyring = std::make_shared<CountingKeyring>();
    KeyringTokenStore store("carol", keyring);
    ASSERT_THAT(run(store.write({core::SecretString(std::string_view("A3")),
                                 core::SecretString(std::string_view("R3"))})),
                Succeeds());
    // Stays on for the rest of the test. A store that emptied its memory before asking the
    // keyring, or took over A4 and R4 before the write succeeded, would break the reads that
    // follow.
    keyring->refuse_remove = true;
    EXPECT_THAT(run(store.clear()), FailsWith("Keychain error: the keyring refused the delete"));
    EXPECT_EQ(read(store), Pair("A3", "R3"));
    keyring->refuse_store = true;
    EXPECT_THAT(run(store.write({core::SecretString(std::string_view("A4")),
                                 core::SecretString(std::string_view("R4"))})),
                FailsWith("Keychain error: the keyring refused the write"));
    EXPECT_EQ(read(store), Pair("A3", "R3"));
}

TEST_F(KeyringTokenStoreTest, SignoutWithAFailingServiceStillClearsTheKeyring) {
    testing::FakeCloud fake;
    fake.set_tokens("A5", "R5");
    // The service refuses the sign-out, yet signout() must succeed after a single request and
    // remove both entries. The me() call at the end then fails for want of tokens.
    fake.set_reply("/auth/signout", {503, "maintenance"});
    fake.start();
    auto store = std::make_shared<KeyringTokenStore>("dave");
    ASSERT_THAT(run(store->write({core::SecretString(std::string_view("A5")),
                                  core::SecretString(std::string_view("R5"))})),
                Succeeds());
    CorvaneCloudClient client(fake.origin(), http::Client(), store);
    EXPECT_THAT(run(client.signout()), Succeeds());
    EXPECT_EQ(fake.seen("/auth/signout").size(), 1u);
    EXPECT_EQ(secret_tool_lookup("dave:access_token"), "");
    EXPECT_EQ(secret_tool_lookup("dave:refresh_token"), "");
    EXPECT_THAT(run(client.me()), FailsWith("Not signed in \u2014 complete the sign-in flow first"));
}

TEST(KeyringAccount, UserThenUsernameThenADefault) {
    struct Case {
        const char* user;
        const char* username;
        const char* account;
    };
    const char* saved_user = std::getenv("USER");
    const char* saved_username = std::getenv("USERNAME");
    // Copied into strings because setenv and unsetenv may invalidate the pointers that getenv
    // returned.
    const std::optional<std::string> user_before =
        saved_user ? std::optional<std::string>(saved_user) : std::nullopt;
    const std::optional<std::string> username_before =
        saved_username ? std::optional<std::string>(saved_username) : std::nullopt;
    // An empty USER is still used and gives the entry ":access_token", while an unset one falls
    // through to USERNAME. The byte 0xff is not valid UTF-8, so that USER is passed over too. With
    // neither set, the fixed default applies.
    for (const auto& c : std::initializer_list<Case>{{"ann", "bea", "ann"},
                                                     {nullptr, "bea", "bea"},
                                                     {"", "bea", ""},
                                                     {"\xff", "bea", "bea"},
                                                     {nullptr, nullptr, "corvane-default"}}) {
        c.user ? ::setenv("USER", c.user, 1) : ::unsetenv("USER");
        c.username ? ::setenv("USERNAME", c.username, 1) : ::unsetenv("USERNAME");
        EXPECT_EQ(keyring_account(), c.account);
        EXPECT_EQ(KeyringTokenStore(keyring_account()).entry("access_token"),
                  std::string(c.account) + ":access_token");
    }
    // The loop uses non-fatal expectations, so this restore is reached even when a case fails.
    user_before ? ::setenv("USER", user_before->c_str(), 1) : ::unsetenv("USER");
    username_before ? ::setenv("USERNAME", username_before->c_str(), 1) : ::unsetenv("USERNAME");
}

}  // namespace
}  // namespace corvane::cloud_client
