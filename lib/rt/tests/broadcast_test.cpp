/*
 * Pins down a bounded broadcast channel in which each receiver has its own position. A receiver
 * that falls more than the capacity behind gets one error with the number of values it missed,
 * then carries on with the oldest one still held; closing shows only after the remaining values
 * are read. Many tests step through try_recv() directly, while those with waiting coroutines use
 * the loop from testing::Loop and call start() before settle() or run(). The pacing tests cover
 * the other policy, where send_paced() waits for a receiver instead of overrunning it.
 */
#include "rt/broadcast.hpp"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "rt/tests/support.hpp"
#include "testing/expected.hpp"

namespace corvane::rt {
namespace {

using corvane::testing::FailsWith;
using corvane::testing::FailsWithKind;
using corvane::testing::HasValue;

using IntBroadcast = Broadcast<int>;

// Stops at the first error of whatever kind, so empty, lagged and closed look alike here; tests
// that care follow up with another try_recv().
std::vector<int> drain(IntBroadcast::Receiver& rx) {
    std::vector<int> out;
    while (auto v = rx.try_recv()) out.push_back(*v);
    return out;
}

TEST(Broadcast, EveryReceiverSeesEveryValueInOrder) {
    auto [tx, a] = IntBroadcast::channel(8);
    auto b = tx.subscribe();
    // The return value counts the receivers, here a and b.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(tx.send(i), 2u);
    EXPECT_EQ(drain(a), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(drain(b), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Broadcast, SubscribeStartsAtTheNextValue) {
    auto [tx, a] = IntBroadcast::channel(8);
    tx.send(1);
    auto b = tx.subscribe();
    // a has not read 1 yet, but c does not inherit that position: like b, it starts after the
    // latest value sent.
    auto c = a.resubscribe();
    tx.send(2);
    EXPECT_EQ(drain(a), (std::vector<int>{1, 2}));
    EXPECT_EQ(drain(b), (std::vector<int>{2}));
    EXPECT_EQ(drain(c), (std::vector<int>{2}));
}

// The numbers are tied together: skipped = sent - read_first - capacity, and then holds the last
// capacity values sent. For {4, 3, 10, 3} that is 10 - 3 - 4 = 3, so values 3 to 5 are lost and
// reading resumes at 6.
struct LagCase {
    std::size_t capacity;
    int read_first;  // values received before falling behind
    int sent;
    std::uint64_t skipped;
    std::vector<int> then;  // what follows the lag report

    friend void PrintTo(const LagCase& c, std::ostream* os) {
        *os << "capacity " << c.capacity << ", " << c.read_first << " read, " << c.sent << " sent";
    }
};

class BroadcastLagTest : public ::testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLagTest, LaggingReceiverLearnsExactlyHowManyItMissedThenContinues) {
    const auto& c = GetParam();
    auto [tx, rx] = IntBroadcast::channel(c.capacity);
    auto keeper = tx.subscribe();  // a receiver that never reads does not hold others back
    int next = 0;
    // next runs on through both loops, so each value equals its index and sent includes the ones
    // already read.
    for (; next < c.read_first; ++next) {
        tx.send(next);
        ASSERT_THAT(rx.try_recv(), HasValue(next));
    }
    for (; next < c.sent; ++next) tx.send(next);

    EXPECT_THAT(rx.try_recv(),
                FailsWith("receiver lagged behind by " + std::to_string(c.skipped) + " values"));
    EXPECT_EQ(drain(rx), c.then);
    // Empty rather than a second lag error: the report is given once and moves the receiver on.
    EXPECT_THAT(rx.try_recv(), FailsWithKind(ChannelErrorKind::empty));
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLagTest,
                         ::testing::Values(LagCase{2, 0, 3, 1, {1, 2}},         // one over capacity
                                           LagCase{4, 0, 10, 6, {6, 7, 8, 9}},  // far behind
                                           LagCase{4, 3, 10, 3, {6, 7, 8, 9}},  // behind after reading some
                                           LagCase{1, 0, 5, 4, {4}},            // capacity one
                                           LagCase{3, 2, 7, 2, {4, 5, 6}}));    // wrapped ring

TEST(Broadcast, ExactlyCapacityBehindIsNotALag) {
    auto [tx, rx] = IntBroadcast::channel(3);
    for (int i = 0; i < 3; ++i) tx.send(i);
    // A lag report would have ended drain() at once and left this vector empty.
    EXPECT_EQ(drain(rx), (std::vector<int>{0, 1, 2}));
}

TEST(Broadcast, AfterTheLastSenderReceiversDrainThenSeeClosed) {
    auto [tx, rx] = IntBroadcast::channel(4);
    auto tx2 = tx;
    tx.send(1);
    // Assigning an empty sender drops this one; the channel stays open because tx2, a copy, still
    // counts.
    tx = {};
    tx2.send(2);
    EXPECT_THAT(rx.try_recv(), HasValue(1));
    EXPECT_THAT(rx.try_recv(), HasValue(2));
    EXPECT_THAT(rx.try_recv(), FailsWithKind(ChannelErrorKind::empty));  // tx2 still open
    tx2 = {};
    EXPECT_THAT(rx.try_recv(), FailsWithKind(ChannelErrorKind::closed));
}

TEST(Broadcast, LagIsReportedBeforeClosed) {
    auto [tx, rx] = IntBroadcast::channel(2);
    for (int i = 0; i < 5; ++i) tx.send(i);
    tx = {};
    // Five sent into a ring of two leaves 3 and 4, so three values are missed, and that is
    // reported although the channel is already closed.
    EXPECT_THAT(rx.try_recv(), FailsWith("receiver lagged behind by 3 values"));
    EXPECT_EQ(drain(rx), (std::vector<int>{3, 4}));
    EXPECT_THAT(rx.try_recv(), FailsWithKind(ChannelErrorKind::closed));
}

TEST(Broadcast, SendingWithoutReceiversIsNotAnError) {
    auto [tx, rx] = IntBroadcast::channel(2);
    rx = {};
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(1), 0u);
    auto late = tx.subscribe();
    tx.send(2);
    EXPECT_EQ(drain(late), (std::vector<int>{2}));
}

class BroadcastWaitTest : public testing::Loop {};

TEST_F(BroadcastWaitTest, WaitingReceiversWakeForAValueAndForClosing) {
    auto [tx, a] = IntBroadcast::channel(4);
    auto b = tx.subscribe();
    std::vector<std::expected<int, ChannelError>> got;
    // The coroutine keeps references to the receiver and to out, so both must outlive it. An error
    // other than closed is recorded and the loop goes on, so a stray lag would break the match at
    // the end.
    auto listen = [](IntBroadcast::Receiver& r,
                     std::vector<std::expected<int, ChannelError>>& out) -> asio::awaitable<void> {
        for (;;) {
            auto v = co_await r.recv();
            out.push_back(v);
            if (!v && v.error() == ChannelError::closed()) co_return;
        }
    };
    start(listen(a, got));
    start(listen(b, got));
    settle();
    EXPECT_TRUE(got.empty());

    tx.send(7);
    settle();
    tx = {};
    settle();

    // Unordered, because the test does not fix which of the two receivers resumes first.
    EXPECT_THAT(got, ::testing::UnorderedElementsAre(HasValue(7), HasValue(7),
                                                     FailsWithKind(ChannelErrorKind::closed),
                                                     FailsWithKind(ChannelErrorKind::closed)));
}

TEST(Broadcast, AValueLeavesTheRingOnceEveryReceiverTookIt) {
    using Shared = Broadcast<std::shared_ptr<int>>;
    auto [tx, a] = Shared::channel(4);
    auto b = tx.subscribe();
    auto value = std::make_shared<int>(1);
    std::weak_ptr<int> watch = value;
    // Moved, so the test keeps no owner of its own; otherwise watch could not expire.
    tx.send(std::move(value));
    ASSERT_TRUE(a.try_recv().has_value());
    EXPECT_FALSE(watch.expired());  // b has yet to take it
    ASSERT_TRUE(b.try_recv().has_value());
    EXPECT_TRUE(watch.expired());
}

// sent gains a value only after send_paced() has returned, so it shows how far the sender got. A
// cancelled send leaves feed by exception and adds nothing.
class BroadcastPaceTest : public testing::Loop {
protected:
    // Sends `values` one by one with send_paced, noting each one sent.
    asio::awaitable<void> feed(IntBroadcast::Sender& tx, std::vector<int> values) {
        for (int v : values) {
            co_await tx.send_paced(v);
            sent.push_back(v);
        }
    }
    std::vector<int> sent;
};

TEST_F(BroadcastPaceTest, APacedReceiverHoldsTheSenderAtItsLimitAndReleasesItAtHalf) {
    auto [tx, rx] = IntBroadcast::channel(8);
    rx.pace(4);
    auto bystander = tx.subscribe();  // never reads, holds nobody back
    start(feed(tx, {1, 2, 3, 4, 5, 6, 7}));
    settle();
    EXPECT_EQ(sent, (std::vector<int>{1, 2, 3, 4}));

    ASSERT_THAT(rx.try_recv(), HasValue(1));  // three still unread: above half, the sender stays
    settle();
    EXPECT_EQ(sent.size(), 4u);
    ASSERT_THAT(rx.try_recv(), HasValue(2));
    settle();
    // Two unread is half the limit of 4, so the sender resumes and adds 5 and 6. That makes four
    // unread again, and 7 waits until the receiver is drained.
    EXPECT_EQ(sent, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(drain(rx), (std::vector<int>{3, 4, 5, 6}));
    settle();
    EXPECT_EQ(drain(rx), (std::vector<int>{7}));
}

TEST_F(BroadcastPaceTest, AFastSenderNeverMakesAPacedReceiverLag) {
    auto [tx, rx] = IntBroadcast::channel(4);
    rx.pace(100);  // more than the capacity counts as the capacity
    std::vector<int> values(1000);
    for (int i = 0; i < 1000; ++i) values[i] = i;
    start(feed(tx, values));
    std::vector<int> got;
    auto read = [&]() -> asio::awaitable<void> {
        while (got.size() < values.size()) {
            auto v = co_await rx.recv();
            if (!v) co_return;  // a lag would end the loop short
            got.push_back(*v);
            // The pause after every third value makes the reader stop at varying fill levels of
            // the four-value ring.
            if (got.size() % 3 == 0) co_await testing::yield();
        }
    };
    start(read());
    run();
    EXPECT_EQ(got, values);
}

TEST_F(BroadcastPaceTest, DroppingThePacedReceiverReleasesTheSender) {
    auto [tx, rx] = IntBroadcast::channel(4);
    auto other = tx.subscribe();
    rx.pace(1);
    start(feed(tx, {1, 2, 3}));
    settle();
    EXPECT_EQ(sent, (std::vector<int>{1}));
    // With a limit of 1, the unread value 1 holds the sender back. Once this receiver is gone,
    // other sets no pace and the remaining values go through.
    rx = {};
    settle();
    EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(drain(other), (std::vector<int>{1, 2, 3}));
}

TEST_F(BroadcastPaceTest, ACancelledPacedSendDropsItsValue) {
    auto [tx, rx] = IntBroadcast::channel(4);
    rx.pace(1);
    // A plain send fills the limit of 1, so the feed below has to wait with its value 2 and can be
    // cancelled there.
    tx.send(1);
    asio::cancellation_signal signal;
    start(feed(tx, {2}), &signal);
    settle();
    signal.emit(asio::cancellation_type::all);
    settle();
    EXPECT_EQ(aborted(), 1);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(drain(rx), (std::vector<int>{1}));
    // Plain sends never wait, paced receiver or not.
    tx.send(3);
    // The second unread value goes beyond the limit of 1, yet send() returns at once.
    tx.send(4);
    EXPECT_EQ(drain(rx), (std::vector<int>{3, 4}));
}

}  // namespace
}  // namespace corvane::rt
