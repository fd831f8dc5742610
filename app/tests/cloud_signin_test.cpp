// The browser sign-in's deep-link callback and the account commands that need
// no service: what the interface hears for each URL, and what the token store
// and the pending state hold afterwards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/cloud/cloud_commands.hpp"
#include "app/tests/recorded_events.hpp"
#include "cloud_client/testing/memory_token_store.hpp"
#include "rt/runtime.hpp"
#include "testing/block_on.hpp"

namespace corvane::app::cloud {
namespace {

using cloud_client::testing::MemoryTokenStore;
using corvane::testing::block_on;
using Pair = std::pair<std::string, std::string>;

// Payloads are compared as dumped JSON text, so an event without data reads "null" and an error
// code keeps its quotes: error("missing_state") expects "\"missing_state\"".
const Pair success{"cloud:signin-success", "null"};
Pair error(const std::string& code) {
    return {"cloud:signin-error", "\"" + code + "\""};
}

// The client and the tests share one m_store, so a test can read back what the callback wrote. A
// test that needs other settings may replace m_state, because pend and deliver use whatever the
// member holds at that moment.
class SigninCallbackTest : public ::testing::Test {
protected:
    SigninCallbackTest() {
        auto client = std::make_shared<cloud_client::CorvaneCloudClient>("https://api.invalid",
                                                                         http::Client(), m_store);
        m_state =
            std::make_shared<CloudState>(client, CloudOrigins{"https://api.invalid", "https://web.invalid"});
    }
    // Runs the callback for one URL and returns what the interface heard.
    std::vector<Pair> deliver(const std::string& url) {
        // Blocks until the callback has finished, so its events are recorded before they are taken
        // below.
        block_on(m_rt.executor(), handle_deep_link_callback(m_handle, m_state, url));
        std::vector<Pair> heard;
        // Taking the events also empties the record, so a second deliver in the same test reports
        // its own events alone.
        for (auto& [name, payload] : m_events.take()) heard.emplace_back(name, payload.dump());
        return heard;
    }
    void pend(const std::string& s) { block_on(m_rt.executor(), m_state->set_pending_state(s)); }

    rt::Runtime m_rt{2, 1};
    test_support::Recorded m_events;
    // Built on m_events, so the sink has to be declared above it.
    AppHandle m_handle{m_events, [](int) {}};
    std::shared_ptr<MemoryTokenStore> m_store = std::make_shared<MemoryTokenStore>();
    std::shared_ptr<CloudState> m_state;
};

// The URLs name the callback either by the host "auth" or by the path /auth/callback. The scheme's
// case, the order of the parameters and a trailing slash make no difference, and a fragment is cut
// off first: "state=S#frag" still matches the pending "S".
TEST_F(SigninCallbackTest, EachRouteToTheCallbackStoresTheTokens) {
    for (const std::string url :
         {"corvane://auth?state=S&access=A&refresh=R", "corvane:/auth/callback?state=S&access=A&refresh=R",
          "corvane:///auth/callback?state=S&access=A&refresh=R",
          "CORVANE://auth/?refresh=R&access=A&state=S#frag",
          "corvane://x/auth/callbackx?state=S&access=A&refresh=R"}) {
        SCOPED_TRACE(url);
        // The previous round used up its state, so each URL needs a new one.
        pend("S");
        EXPECT_THAT(deliver(url), ::testing::ElementsAre(success));
        EXPECT_EQ(m_store->held(), Pair("A", "R"));
        // Consumed: the same callback again is refused.
        EXPECT_THAT(deliver(url), ::testing::ElementsAre(error("state_mismatch")));
    }
}

// The checks run in a fixed order: route, state present, access, refresh, and last the comparison
// with the pending state. So "state=X" without an access token reports missing_access although X
// would not match either. A URL that is not for the callback raises no event at all.
TEST_F(SigninCallbackTest, RefusalsComeInTheirOrderAndLeaveThePendingState) {
    pend("S");
    struct Case {
        std::string url;
        std::vector<Pair> heard;
    };
    const Case cases[] = {
        {"https://auth/?state=S&access=A&refresh=R", {}},
        {"corvanex://auth?state=S&access=A&refresh=R", {}},
        {"corvane://other/path?state=S&access=A&refresh=R", {}},
        {"corvane://auth?access=A&refresh=R", {error("missing_state")}},
        {"corvane://auth", {error("missing_state")}},
        {"corvane://auth?state=S&refresh=R", {error("missing_access")}},
        {"corvane://auth?state=X", {error("missing_access")}},
        {"corvane://auth?state=S&access=A", {error("missing_refresh")}},
        {"corvane://auth?state=X&access=A&refresh=R", {error("state_mismatch")}},
        {"corvane://auth?state=s&access=A&refresh=R", {error("state_mismatch")}},
        {"corvane://auth?state=&access=A&refresh=R", {error("state_mismatch")}},
    };
    // All rows run against the one state pended above. If a refusal consumed it, the genuine
    // callback at the end would fail.
    for (const auto& c : cases) EXPECT_EQ(deliver(c.url), c.heard) << c.url;
    EXPECT_EQ(m_store->writes, 0);
    // The genuine callback still succeeds; the first "state" counts and is decoded.
    EXPECT_THAT(deliver("corvane://auth?st%61te=%53&state=X&access=a+b&refresh=%2B"),
                ::testing::ElementsAre(success));
    // Values are form-decoded: "a+b" becomes "a b" and "%2B" becomes "+". Names are decoded too,
    // so "st%61te=%53" is state "S" and the later "state=X" is ignored.
    EXPECT_EQ(m_store->held(), Pair("a b", "+"));
}

// There is one pending slot: "second" replaces "first". The mismatch on "first" leaves "second"
// pending, so it is the clearing that makes the last callback fail.
TEST_F(SigninCallbackTest, ANewStartOrACancelMakesTheOldStateUseless) {
    pend("first");
    pend("second");
    EXPECT_THAT(deliver("corvane://auth?state=first&access=A&refresh=R"),
                ::testing::ElementsAre(error("state_mismatch")));
    block_on(m_rt.executor(), m_state->clear_pending_state());
    EXPECT_THAT(deliver("corvane://auth?state=second&access=A&refresh=R"),
                ::testing::ElementsAre(error("state_mismatch")));
}

// The state is taken before the tokens are written, so a failed write cannot be retried with the
// same URL.
TEST_F(SigninCallbackTest, AStoreFailureConsumesTheState) {
    pend("S");
    m_store->refuse_writes = true;
    EXPECT_THAT(deliver("corvane://auth?state=S&access=A&refresh=R"),
                ::testing::ElementsAre(error("token_store_failed")));
    // With writes allowed again, the second refusal can come from the used state alone.
    m_store->refuse_writes = false;
    EXPECT_THAT(deliver("corvane://auth?state=S&access=A&refresh=R"),
                ::testing::ElementsAre(error("state_mismatch")));
    EXPECT_EQ(m_store->held(), std::nullopt);
}

TEST_F(SigninCallbackTest, APendingStateExpires) {
    auto client =
        std::make_shared<cloud_client::CorvaneCloudClient>("https://api.invalid", http::Client(), m_store);
    // The third argument is the lifetime of a pending state. The 120 ms sleep outlasts these 50
    // ms, so the right state is refused as if none were pending.
    m_state = std::make_shared<CloudState>(client, CloudOrigins{"https://api.invalid", ""},
                                           std::chrono::milliseconds(50));
    pend("S");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_THAT(deliver("corvane://auth?state=S&access=A&refresh=R"),
                ::testing::ElementsAre(error("state_mismatch")));
    EXPECT_EQ(m_store->held(), std::nullopt);
}

}  // namespace
}  // namespace corvane::app::cloud
