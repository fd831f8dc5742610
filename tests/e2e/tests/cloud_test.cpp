/*
 * Runs the cloud account commands end to end: commands go to a driver process over IPC, its cloud
 * requests reach a loopback fake, and its tokens sit in a real Secret Service keyring that the
 * tests also reach through secret-tool. The fixture tests seed the keyring and script the fake
 * before they start the driver. They then compare the replies with the requests the fake recorded
 * and with what the keyring or the log holds afterwards. One test without the fixture covers a
 * driver that has no service configured.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cloud_client/testing/fake_cloud.hpp"
#include "support/ipc_driver.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using cloud_client::testing::FakeCloud;
using cloud_client::testing::Reply;
using corvane::testing::read_file;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* not_available = "Cloud account is not available: this build names no cloud service";

// Returns standard output alone and drops the exit status, so an entry that is gone reads as "",
// which the sign-out tests compare against.
std::string keyring_lookup(const std::string& user) {
    return test_peers::run({"secret-tool", "lookup", "service", "corvane-cloud", "username", user}).out;
}

// The secret goes in on standard input, where secret-tool store reads it. A failed ASSERT_EQ
// returns from this helper only; the calling test is marked failed but runs on.
void keyring_store(const std::string& user, const std::string& value) {
    auto r = test_peers::run(
        {"secret-tool", "store", "--label=t", "service", "corvane-cloud", "username", user}, {}, value);
    ASSERT_EQ(r.status, 0) << r.err;
}

TEST(CloudUnconfiguredE2E, WithoutAServiceTheAccountCommandsSaySoAndNothingElseChanges) {
    corvane::testing::TempDir dir;
    IpcDriver d({{"HOME", (dir.path() / "home").string()},
                 {"CORVANE_INVENTORY", (dir.path() / "corvane.toml").string()},
                 {"CORVANE_CONFIG", (dir.path() / "config.toml").string()}});
    for (const char* cmd : {"cloud_signin_start", "cloud_me", "cloud_signout", "cloud_resume_spend_pause",
                            "cloud_web_base_url"})
        EXPECT_EQ(d.call(cmd), std::unexpected(std::string(not_available))) << cmd;
    EXPECT_EQ(d.call("cloud_accept_terms", {{"version", "1"}}), std::unexpected(std::string(not_available)));
    // With no sign-in under way, cancelling has nothing to undo and answers null instead of the
    // error.
    EXPECT_EQ(d.call("cloud_signin_cancel"), Json(nullptr));
    // Local work goes on.
    EXPECT_EQ(d.call("list_devices").has_value(), true);
    EXPECT_EQ(d.finish(), 0);
}

// corvane-ipc pointed at the loopback fake, with a real Secret Service, a
// keyring account of the test's own and every log line in a file.
class CloudE2E : public ::testing::Test {
protected:
    // sign_in runs secret-tool before driver() is called, so the service is requested ahead of the
    // first test body.
    static void SetUpTestSuite() { test_peers::secret_service(); }

    // The fake has to run before driver() asks for its origin. The temporary stream closes at the
    // end of its statement, so the settings are on disk before a driver starts.
    CloudE2E() {
        m_fake.start();
        std::ofstream(dir.path() / "config.toml")
            << "[developer]\nlog_to_file = true\nlog_dir = \"" << (dir.path() / "logs").string() << "\"\n";
    }

    // USER matches the prefix sign_in puts on its keyring entries. A second call destroys the
    // earlier driver first, so references to it go stale.
    IpcDriver& driver() {
        m_driver.emplace(std::vector<std::pair<std::string, std::string>>{
            {"CORVANE_TEST_CLOUD_API_ORIGIN", m_fake.origin()},
            {"CORVANE_TEST_CLOUD_WEB_ORIGIN", "https://web.example.test"},
            {"USER", account},
            {"HOME", (dir.path() / "home").string()},
            {"CORVANE_INVENTORY", (dir.path() / "corvane.toml").string()},
            {"CORVANE_CONFIG", (dir.path() / "config.toml").string()},
            {"CORVANE_LOG", "trace"},
            {"DBUS_SESSION_BUS_ADDRESS", test_peers::secret_service().bus_address()},
        });
        return *m_driver;
    }
    void sign_in(const std::string& access, const std::string& refresh) {
        keyring_store(account + ":access_token", access);
        keyring_store(account + ":refresh_token", refresh);
    }
    // Ends the driver before reading, so the files are complete. Call driver() beforehand, and
    // send no commands afterwards.
    std::string logs() {
        m_driver->finish();
        std::string all;
        for (const auto& entry : fs::directory_iterator(dir.path() / "logs")) all += read_file(entry.path());
        return all;
    }

    corvane::testing::TempDir dir;
    // The process id and test name keep parallel runs and neighbouring tests off each other's
    // entries, as in "e2e-4242-ASecond401SignsOut".
    const std::string account = "e2e-" + std::to_string(::getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    FakeCloud m_fake;

private:
    // Declared last and so destroyed first, while the fake and the folder still exist.
    std::optional<IpcDriver> m_driver;
};

TEST_F(CloudE2E, FiveConcurrentCallsMeetingA401CauseOneRefreshAndEachRepeatsOnce) {
    sign_in("stale-access-canary", "refresh-canary");
    // The fake expects another access token than the keyring holds, so first attempts meet a 401,
    // while the matching refresh token lets the refresh succeed.
    m_fake.set_tokens("current-access", "refresh-canary");
    // Without the hold, a quick refresh could finish before the slower calls were sent, and those
    // would never meet a 401.
    m_fake.hold_refresh_until_401s(5);
    auto& d = driver();
    // send_line does not wait for a reply, so all five calls can be in flight together.
    for (int id = 100; id < 105; ++id)
        d.send_line(R"({"id":)" + std::to_string(id) + R"(,"cmd":"cloud_me","args":{}})");
    for (int id = 100; id < 105; ++id) {
        const Json reply = d.wait_reply(id);
        ASSERT_TRUE(reply.contains("ok")) << reply.dump();
        EXPECT_EQ(reply["ok"]["user_id"], "u-1");
        EXPECT_EQ(keys_of(reply["ok"]).front(), "user_id");
    }
    EXPECT_EQ(m_fake.refresh_calls(), 1);
    // Five calls with the stale token plus five repeats with the new one make 10.
    EXPECT_EQ(m_fake.seen("/me").size(), 10u);
    // The rotated pair is what the keyring holds now.
    EXPECT_EQ(keyring_lookup(account + ":access_token"), "access-1");
    EXPECT_EQ(keyring_lookup(account + ":refresh_token"), "refresh-1");
    const std::string log = logs();
    for (const char* secret : {"stale-access-canary", "refresh-canary", "access-1", "refresh-1"})
        EXPECT_THAT(log, Not(HasSubstr(secret)));
}

TEST_F(CloudE2E, ASecond401SignsOut) {
    sign_in("access-0", "refresh-0");
    m_fake.reject_every_token(true);
    auto& d = driver();
    EXPECT_EQ(d.call("cloud_me"),
              std::unexpected(std::string("Authentication required — please sign in again")));
    EXPECT_EQ(keyring_lookup(account + ":access_token"), "");
    EXPECT_EQ(keyring_lookup(account + ":refresh_token"), "");
    EXPECT_EQ(d.call("cloud_resume_spend_pause"),
              std::unexpected(std::string("Not signed in — complete the sign-in flow first")));
    // The first try and the repeat after the refresh make two; the second 401 ends the session
    // instead of starting another round.
    EXPECT_EQ(m_fake.seen("/me").size(), 2u);
    // The "Not signed in" answer came from the emptied keyring, without a request.
    EXPECT_EQ(m_fake.seen("/account/resume-spend-pause").size(), 0u);
}

TEST_F(CloudE2E, SignoutWithAFailingServiceStillClearsTheKeyring) {
    sign_in("access-canary", "refresh-canary");
    m_fake.set_tokens("access-canary", "refresh-canary");
    m_fake.set_reply("/auth/signout", Reply{500, "down"});
    auto& d = driver();
    EXPECT_EQ(d.call("cloud_signout"), Json(nullptr));
    EXPECT_EQ(m_fake.seen("/auth/signout").size(), 1u);
    EXPECT_EQ(keyring_lookup(account + ":access_token"), "");
    EXPECT_EQ(keyring_lookup(account + ":refresh_token"), "");
    const std::string log = logs();
    EXPECT_THAT(log, HasSubstr("remote signout failed; clearing local tokens anyway"));
    EXPECT_THAT(log, HasSubstr("Cloud returned status 500: down"));
    EXPECT_THAT(log, Not(HasSubstr("access-canary")));
    EXPECT_THAT(log, Not(HasSubstr("refresh-canary")));
}

TEST_F(CloudE2E, AccountCallsCarryTheirBodiesAndTheirErrors) {
    sign_in("access-0", "refresh-0");
    // Status 200 is not enough: a body that does not decode is reported as a transport error.
    m_fake.set_reply("/me", Reply{200, R"({"user_id":"u","org_id":"o","usage":{"period_start":1}})"});
    m_fake.set_reply("/account/resume-spend-pause", Reply{429, R"({"error":"rate_limit_exceeded"})"});
    auto& d = driver();
    EXPECT_EQ(d.call("cloud_accept_terms", {{"version", "2026-12"}}), Json(nullptr));
    EXPECT_EQ(m_fake.seen("/account/accept-terms").at(0).body, R"({"version":"2026-12"})");
    EXPECT_EQ(d.call("cloud_me"),
              std::unexpected(std::string("HTTP transport error: error decoding response body")));
    EXPECT_EQ(d.call("cloud_resume_spend_pause"),
              std::unexpected(std::string("Cloud rate limit hit: rate_limit_exceeded")));
    EXPECT_EQ(d.call("cloud_web_base_url"), Json("https://web.example.test"));
    auto url = d.call("cloud_signin_start");
    ASSERT_TRUE(url.has_value()) << url.error();
    // The sign-in page is on the API origin, not the web origin, and the state is exactly 64
    // lowercase hex digits.
    EXPECT_THAT(url->get<std::string>(),
                ::testing::MatchesRegex(m_fake.origin() + "/auth/desktop\\?state=[0-9a-f]{64}"));
}

}  // namespace
}  // namespace corvane::e2e
