/*
 * Tests a watch channel as a single latest value plus a seen mark held by each receiver. Sends run
 * directly in the test body, while waits for a change run as coroutines that settle lets proceed,
 * so a test calls settle after a send and before it looks at the outcome. An empty change means
 * that the wait is still parked.
 */
#include "rt/watch.hpp"

#include <optional>
#include <string>

#include "rt/tests/support.hpp"
#include "testing/expected.hpp"

namespace corvane::rt {
namespace {

using corvane::testing::FailsWithKind;
using corvane::testing::HasValue;
using corvane::testing::Succeeds;

class WatchTest : public testing::Loop {
protected:
    void SetUp() override { std::tie(tx, rx) = Watch<int>::channel(0); }

    // Starts a `changed` wait; its result lands in `change`.
    void wait_for_change() {
        // The coroutine can outlive this call, so it gets references to fixture members and not to
        // locals.
        start([](Watch<int>::Receiver& r,
                 std::optional<std::expected<void, ChannelError>>& out) -> asio::awaitable<void> {
            auto c = co_await r.changed();
            out = c;
        }(rx, change));
        settle();
    }

    Watch<int>::Sender tx;
    Watch<int>::Receiver rx;
    std::optional<std::expected<void, ChannelError>> change;
};

TEST_F(WatchTest, ReadsNeitherWaitNorMarkTheValueAsSeen) {
    tx.send(1);
    EXPECT_EQ(rx.borrow(), 1);
    EXPECT_EQ(rx.read([](const int& v) { return v * 10; }), 10);
    EXPECT_THAT(rx.has_changed(), HasValue(true));

    EXPECT_EQ(rx.borrow_and_update(), 1);
    EXPECT_THAT(rx.has_changed(), HasValue(false));
}

TEST_F(WatchTest, ChangedReturnsAtOnceForAnUnseenValue) {
    tx.send(1);
    wait_for_change();
    ASSERT_TRUE(change);
    EXPECT_THAT(*change, Succeeds());
    EXPECT_THAT(rx.has_changed(), HasValue(false));
}

TEST_F(WatchTest, ChangedWaitsForTheNextSendAndSeveralSendsCountOnce) {
    wait_for_change();
    EXPECT_FALSE(change);
    tx.send(1);
    // There is no settle between the two sends, so the waiter first runs when the value is already
    // 1 + 1 = 2.
    tx.send_modify([](int& v) { v += 1; });
    settle();
    ASSERT_TRUE(change);
    EXPECT_THAT(*change, Succeeds());
    EXPECT_EQ(rx.borrow(), 2);

    // Without the reset, the result of the first wait would pass for that of the second.
    change.reset();
    wait_for_change();
    EXPECT_FALSE(change);  // both sends were seen by the first change
    tx.send(3);
    settle();
    EXPECT_TRUE(change);
}

TEST_F(WatchTest, SenderGoneClosesWaitersButTheValueStaysReadable) {
    tx.send(5);
    // Marks 5 as seen; otherwise the wait would succeed at once and never park.
    rx.borrow_and_update();
    wait_for_change();
    tx = {};
    settle();
    ASSERT_TRUE(change);
    EXPECT_THAT(*change, FailsWithKind(ChannelErrorKind::closed));
    EXPECT_THAT(rx.has_changed(), FailsWithKind(ChannelErrorKind::closed));
    EXPECT_EQ(rx.borrow(), 5);
}

TEST_F(WatchTest, UnseenChangeIsReportedBeforeClosed) {
    tx.send(9);
    // Replacing the only sender with an empty one closes the channel.
    tx = {};
    wait_for_change();
    ASSERT_TRUE(change);
    EXPECT_THAT(*change, Succeeds());
    change.reset();
    wait_for_change();
    ASSERT_TRUE(change);
    EXPECT_THAT(*change, FailsWithKind(ChannelErrorKind::closed));
}

TEST_F(WatchTest, SubscribersAndCopiesKeepTheirOwnSeenVersion) {
    tx.send(1);
    auto fresh = tx.subscribe();
    // The copy takes over rx's mark, which predates the send, whereas subscribe starts with the
    // current value as seen.
    auto copy = rx;
    EXPECT_THAT(fresh.has_changed(), HasValue(false));
    EXPECT_THAT(copy.has_changed(), HasValue(true));
    copy.borrow_and_update();
    EXPECT_THAT(rx.has_changed(), HasValue(true));
    EXPECT_EQ(tx.receiver_count(), 3u);
}

}  // namespace
}  // namespace corvane::rt
