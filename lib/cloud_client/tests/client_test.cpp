/*
 * Runs the client against the loopback service with an in-memory token store, and checks both the
 * results and what went over the wire. A typical test sets the service's token pair, gives the
 * store a matching or a stale one, runs a call to its end, then compares the error text, the
 * recorded requests and the tokens left in the store. A stale access token leads to a 401, a
 * refresh and, if that succeeds, one repeat of the call.
 */
#include "cloud_client/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rt/task.hpp"

#include "cloud_client/testing/fake_cloud.hpp"
#include "cloud_client/testing/memory_token_store.hpp"
#include "rt/runtime.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"

namespace corvane::cloud_client {
namespace {

using corvane::testing::block_on;
using corvane::testing::FailsWith;
using corvane::testing::FailsWithKind;
using corvane::testing::Succeeds;
using ::testing::Each;
using ::testing::ElementsAre;
using testing::FakeCloud;
using ::testing::Field;
using testing::MemoryTokenStore;
using testing::Reply;

using Pair = std::pair<std::string, std::string>;

// The test framework builds a new fixture for each test, so the fake begins with "access-0" and
// "refresh-0" and with no requests seen.
class CloudClientTest : public ::testing::Test {
protected:
    void SetUp() override { m_fake.start(); }

    std::shared_ptr<CorvaneCloudClient> client(std::shared_ptr<TokenStore> store) {
        return std::make_shared<CorvaneCloudClient>(m_fake.origin(), http::Client(), std::move(store));
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        return block_on(m_rt.executor(), std::move(op));
    }

    // Members are destroyed in reverse order, so the runtime goes before the fake it talks to.
    FakeCloud m_fake;
    rt::Runtime m_rt{4, 2};
};

TEST_F(CloudClientTest, NotSignedInSendsNothing) {
    auto c = client(std::make_shared<MemoryTokenStore>());
    EXPECT_THAT(run(c->me()), FailsWith("Not signed in \u2014 complete the sign-in flow first"));
    EXPECT_THAT(run(c->accept_terms("v1")), FailsWithKind(ErrorKind::not_signed_in));
    EXPECT_THAT(run(c->resume_spend_pause()), FailsWithKind(ErrorKind::not_signed_in));
    EXPECT_TRUE(m_fake.seen().empty());
}

TEST_F(CloudClientTest, FiveConcurrentCallsMeetingA401ShareOneRefreshAndRepeatOnce) {
    // The store's access token differs from the service's, so the first round fails, while the
    // refresh token matches and can be exchanged.
    m_fake.set_tokens("access-current", "refresh-0");
    auto store = std::make_shared<MemoryTokenStore>("access-stale", "refresh-0");
    auto c = client(store);
    // The refresh answers only once all five calls have met their 401.
    m_fake.hold_refresh_until_401s(5);
    // The lambda captures by reference; that holds because the closure lives until run returns at
    // the end of this statement.
    auto results = run([&]() -> asio::awaitable<std::vector<std::expected<MeResponse, Error>>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<rt::Task<std::expected<MeResponse, Error>>> tasks;
        // All calls are spawned before the first join; awaiting them one by one would leave the
        // barrier of five unmet until its time limit.
        for (int i = 0; i < 5; ++i) tasks.push_back(rt::spawn(ex, c->me()));
        std::vector<std::expected<MeResponse, Error>> out;
        for (auto& t : tasks) out.push_back(*co_await t.join());
        co_return out;
    }());
    for (const auto& r : results) ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(m_fake.refresh_calls(), 1);
    const auto me_calls = m_fake.seen("/me");
    ASSERT_EQ(me_calls.size(), 10u);
    int stale = 0, fresh = 0;
    for (const auto& r : me_calls) {
        stale += r.authorization == "Bearer access-stale";
        fresh += r.authorization == "Bearer access-1";
    }
    EXPECT_EQ(stale, 5);
    EXPECT_EQ(fresh, 5);
    // The fake's first rotation gives this pair, and it is written once although five calls needed
    // it.
    EXPECT_EQ(store->held(), Pair("access-1", "refresh-1"));
    EXPECT_EQ(store->writes, 1);
}

TEST_F(CloudClientTest, RefreshRequestCarriesOnlyTheRefreshToken) {
    // The token holds a quote and a backslash, which JSON must escape, so a body put together
    // without escaping would not match the text expected below.
    m_fake.set_tokens("access-current", "re\"fresh\\0");
    auto c = client(std::make_shared<MemoryTokenStore>("access-old", "re\"fresh\\0"));
    // Spelled in full because plain testing means cloud_client::testing in this namespace.
    ASSERT_THAT(run(c->me()), corvane::testing::HasValue(::testing::_));
    const auto refreshes = m_fake.seen("/auth/refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].authorization, "");
    EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"re\"fresh\\0"})");
    const auto parsed = JsonInput::parse(refreshes[0].body);
    EXPECT_EQ(parsed.size(), 1u);
}

TEST_F(CloudClientTest, SecondUnauthorizedAfterARefreshSignsOut) {
    // The fake still rotates the tokens but refuses the new one too. The run is therefore 401,
    // refresh, 401, and then the store is cleared.
    m_fake.reject_every_token(true);
    auto store = std::make_shared<MemoryTokenStore>("access-0", "refresh-0");
    auto c = client(store);
    EXPECT_THAT(run(c->me()), FailsWith("Authentication required \u2014 please sign in again"));
    EXPECT_EQ(m_fake.seen("/me").size(), 2u);
    EXPECT_EQ(m_fake.refresh_calls(), 1);
    EXPECT_EQ(store->held(), std::nullopt);
    EXPECT_THAT(run(c->me()), FailsWithKind(ErrorKind::not_signed_in));
    // Still 2: with the store empty the call fails before anything is sent.
    EXPECT_EQ(m_fake.seen("/me").size(), 2u);
}

TEST_F(CloudClientTest, RefreshOutcomes) {
    struct Case {
        const char* name;
        Reply refresh;
        const char* message;
        bool tokens_kept;
    };
    // Among these replies only a 401 or 403 from the refresh itself ends the session. After a 500,
    // a 429 or an unreadable 200 the pair is kept, so a later call can try again.
    const Case cases[] = {
        {"rejected 401",
         {401, R"({"error":"invalid_grant"})"},
         "Authentication required \u2014 please sign in again",
         false},
        {"rejected 403", {403, ""}, "Authentication required \u2014 please sign in again", false},
        {"transient 500", {500, "upstream down"}, "Cloud returned status 500: upstream down", true},
        {"rate limited",
         {429, R"({"error":"rate_limit_exceeded"})"},
         "Cloud rate limit hit: rate_limit_exceeded",
         true},
        {"reply without refresh_token",
         {200, R"({"access_token":"a"})"},
         "HTTP transport error: error decoding response body",
         true},
        {"reply not JSON", {200, "<html>"}, "HTTP transport error: error decoding response body", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_fake.set_tokens("access-current", "refresh-0");
        m_fake.set_refresh_reply(c.refresh);
        // A new store for each case, because the rejected cases clear theirs.
        auto store = std::make_shared<MemoryTokenStore>("access-old", "refresh-0");
        EXPECT_THAT(run(client(store)->me()), FailsWith(c.message));
        if (c.tokens_kept)
            EXPECT_EQ(store->held(), Pair("access-old", "refresh-0"));
        else
            EXPECT_EQ(store->held(), std::nullopt);
    }
}

TEST_F(CloudClientTest, TransientRefreshFailureLetsEachWaiterTryInTurn) {
    m_fake.set_tokens("access-current", "refresh-0");
    m_fake.set_refresh_reply(Reply{500, ""});
    // All three calls meet their 401 before the first refresh is answered. The count then stays at
    // 3, so the later refreshes are not held.
    m_fake.hold_refresh_until_401s(3);
    auto store = std::make_shared<MemoryTokenStore>("access-old", "refresh-0");
    auto c = client(store);
    auto results = run([&]() -> asio::awaitable<std::vector<std::expected<void, Error>>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<rt::Task<std::expected<void, Error>>> tasks;
        for (int i = 0; i < 3; ++i) tasks.push_back(rt::spawn(ex, c->resume_spend_pause()));
        std::vector<std::expected<void, Error>> out;
        for (auto& t : tasks) out.push_back(*co_await t.join());
        co_return out;
    }());
    for (const auto& r : results) EXPECT_THAT(r, FailsWith("Cloud returned status 500"));
    // A success is shared by the waiters, as in the test with one refresh for five calls. A
    // failure is not, so each call makes its own attempt.
    EXPECT_EQ(m_fake.refresh_calls(), 3);
    EXPECT_EQ(store->held(), Pair("access-old", "refresh-0"));
}

TEST_F(CloudClientTest, ForbiddenIsNotRefreshedAndErrorBodiesBecomeTheirCase) {
    m_fake.set_tokens("access-0", "refresh-0");
    auto c = client(std::make_shared<MemoryTokenStore>("access-0", "refresh-0"));
    // A 403 on an ordinary call does not mean a stale token, so it brings no refresh and no
    // repeat, unlike the 403 from the refresh above.
    m_fake.set_reply("/account/resume-spend-pause", {403, R"({"error":"spend_paused","paused_until":17})"});
    auto paused = run(c->resume_spend_pause());
    ASSERT_THAT(paused, FailsWith("Cloud spend pause active: spend_paused"));
    // The number 17 in the body comes back as text.
    EXPECT_EQ(paused.error().paused_until(), "17");
    EXPECT_EQ(m_fake.refresh_calls(), 0);
    EXPECT_EQ(m_fake.seen("/account/resume-spend-pause").size(), 1u);
    // A redirect is not followed: it is a status like any other.
    m_fake.set_reply("/me", {302, ""});
    EXPECT_THAT(run(c->me()), FailsWith("Cloud returned status 302"));
}

TEST_F(CloudClientTest, AcceptTermsSendsExactlyTheVersion) {
    m_fake.set_tokens("access-0", "refresh-0");
    auto c = client(std::make_shared<MemoryTokenStore>("access-0", "refresh-0"));
    // An empty version is still sent as a member, not left out.
    for (const char* version : {"2026-01", ""}) EXPECT_THAT(run(c->accept_terms(version)), Succeeds());
    EXPECT_THAT(m_fake.seen("/account/accept-terms"),
                ElementsAre(Field(&testing::SeenRequest::body, R"({"version":"2026-01"})"),
                            Field(&testing::SeenRequest::body, R"({"version":""})")));
    EXPECT_THAT(m_fake.seen("/account/accept-terms"),
                Each(Field(&testing::SeenRequest::authorization, "Bearer access-0")));
}

TEST_F(CloudClientTest, SignoutClearsLocalTokensWhateverTheServiceSays) {
    struct Case {
        const char* name;
        bool stored;
        Reply remote;
        std::size_t remote_calls;
    };
    const Case cases[] = {
        {"nothing stored", false, {200, "{}"}, 0},
        {"service agrees", true, {200, "{}"}, 1},
        {"service fails", true, {500, "boom"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a fake of its own, so the list of signout calls starts empty.
        FakeCloud fake;
        fake.set_tokens("access-0", "refresh-0");
        fake.set_reply("/auth/signout", c.remote);
        fake.start();
        auto store = c.stored ? std::make_shared<MemoryTokenStore>("access-0", "refresh-0")
                              : std::make_shared<MemoryTokenStore>();
        CorvaneCloudClient cc(fake.origin(), http::Client(), store);
        EXPECT_THAT(run(cc.signout()), Succeeds());
        EXPECT_EQ(store->held(), std::nullopt);
        // The store is cleared once even when it was empty, though no remote call is made then.
        EXPECT_EQ(store->clears, 1);
        EXPECT_EQ(fake.seen("/auth/signout").size(), c.remote_calls);
    }
}

TEST_F(CloudClientTest, SignoutWithTheServiceUnreachableStillClears) {
    auto store = std::make_shared<MemoryTokenStore>("access-0", "refresh-0");
    const std::string gone = m_fake.origin();
    // From here on nothing listens on that port. The fixture stops the fake again on destruction,
    // which finds no thread left to join.
    m_fake.stop();
    CorvaneCloudClient c(gone, http::Client(), store);
    EXPECT_THAT(run(c.signout()), Succeeds());
    EXPECT_EQ(store->held(), std::nullopt);
}

TEST_F(CloudClientTest, RefusedConnectionIsATransportError) {
    const std::string gone = m_fake.origin();
    m_fake.stop();
    // Tokens are stored, because without them the call would fail as not signed in and never try
    // to connect.
    CorvaneCloudClient c(gone, http::Client(), std::make_shared<MemoryTokenStore>("a", "r"));
    EXPECT_THAT(run(c.me()), FailsWith(::testing::StartsWith("HTTP transport error: ")));
}

TEST_F(CloudClientTest, SeededTokensAreUsedAtOnce) {
    // The pair seeded below is the one the service honours, so me() is accepted without a refresh.
    m_fake.set_tokens("seeded-access", "seeded-refresh");
    auto store = std::make_shared<MemoryTokenStore>();
    auto c = client(store);
    EXPECT_FALSE(run(c->is_signed_in()));
    ASSERT_THAT(run(c->seed_tokens(core::SecretString(std::string_view("seeded-access")),
                                   core::SecretString(std::string_view("seeded-refresh")))),
                Succeeds());
    EXPECT_TRUE(run(c->is_signed_in()));
    auto me = run(c->me());
    ASSERT_TRUE(me.has_value()) << me.error().message();
    EXPECT_EQ(me->user_id, "u-1");
}

TEST_F(CloudClientTest, RelayStreamsPostTheirBodyWithTheToken) {
    m_fake.set_tokens("access-0", "refresh-0");
    auto c = client(std::make_shared<MemoryTokenStore>("access-0", "refresh-0"));
    // Each stream is read to its end inside the runtime, as a model client does.
    auto bodies = run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        using Stream =
            asio::awaitable<std::expected<http::Response, Error>> (CorvaneCloudClient::*)(RequestBody);
        // The same steps run for both methods through a member pointer; the body is built anew
        // each time because the call takes it by move.
        for (Stream stream : {&CorvaneCloudClient::messages_stream, &CorvaneCloudClient::responses_stream}) {
            auto body_text = RequestBody::plain(R"({"model":"m"})");
            auto response = co_await (c.get()->*stream)(std::move(body_text));
            // A failed call leaves the list short, so the match after the run reports it.
            if (!response) co_return out;
            auto body = co_await response->read_all(1024);
            out.push_back(body ? *body : body.error().message());
        }
        co_return out;
    }());
    // "{}" is the fake's answer for a path with no reply or stream set.
    EXPECT_THAT(bodies, ElementsAre("{}", "{}"));
    EXPECT_THAT(m_fake.seen("/v1/messages"),
                ElementsAre(Field(&testing::SeenRequest::body, R"({"model":"m"})")));
    EXPECT_THAT(m_fake.seen("/v1/responses"),
                ElementsAre(Field(&testing::SeenRequest::body, R"({"model":"m"})")));
}

}  // namespace
}  // namespace corvane::cloud_client
