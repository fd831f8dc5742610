/*
 * Checks a bounded channel by starting each send as a coroutine on a loop that moves only when
 * settle() is called, then reading `sent` to see which sends have completed. send() settles after
 * every start, so a send has either finished or is suspended in the queue before the next one
 * begins, which fixes the arrival order. Receiving through try_recv needs no coroutine, but a
 * sender that it frees logs its success only at the next settle.
 */
#include "rt/mpsc.hpp"

#include <optional>
#include <string>
#include <vector>

#include "rt/tests/support.hpp"
#include "testing/expected.hpp"

namespace corvane::rt {
namespace {

using corvane::testing::FailsWithKind;
using corvane::testing::HasValue;
using corvane::testing::Succeeds;

using IntMpsc = Mpsc<int>;

class MpscTest : public testing::Loop {
protected:
    // With room for two values, the third send is the first that has to wait.
    void SetUp() override { std::tie(tx, rx) = IntMpsc::channel(2); }

    // Starts a send whose outcome is appended to `sent` as the value, or its negation on failure.
    void send(int value, asio::cancellation_signal* signal = nullptr) {
        // The coroutine gets its own Sender, so a send that is still waiting also keeps a sender
        // alive.
        start(
            [](IntMpsc::Sender s, int v, std::vector<int>& out) -> asio::awaitable<void> {
                auto r = co_await s.send(v);
                // On failure the number comes from the error and not from `v`, so a -3 in the log
                // also proves that 3 was handed back.
                out.push_back(r ? v : -r.error().value);
            }(tx, value, sent),
            signal);
        settle();
    }

    std::vector<int> drain() {
        std::vector<int> out;
        while (auto v = rx.try_recv()) {
            out.push_back(*v);
            // Runs the sender whose wait this receive ended, so that its entry reaches `sent`.
            settle();
        }
        return out;
    }

    IntMpsc::Sender tx;
    IntMpsc::Receiver rx;
    std::vector<int> sent;
};

TEST_F(MpscTest, BoundedQueueMakesSendersWaitInArrivalOrder) {
    // 1 and 2 fill the queue; 3, 4 and 5 are left suspended in that order.
    for (int v = 1; v <= 5; ++v) send(v);
    EXPECT_EQ(sent, (std::vector<int>{1, 2}));
    EXPECT_THAT(tx.try_send(9), ::testing::Not(Succeeds()));

    EXPECT_EQ(drain(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(sent, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(MpscTest, TrySendReportsFullAndHandsTheValueBack) {
    EXPECT_THAT(tx.try_send(1), Succeeds());
    EXPECT_THAT(tx.try_send(2), Succeeds());
    auto r = tx.try_send(3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error, ChannelError::full());
    EXPECT_EQ(r.error().value, 3);
}

TEST_F(MpscTest, TrySendDoesNotPassAWaitingSender) {
    for (int v = 1; v <= 3; ++v) send(v);
    ASSERT_THAT(rx.try_recv(), HasValue(1));  // room for one: it goes to the waiting 3
    // There has been no settle() yet, so the coroutine sending 3 has not run; the freed slot must
    // already count as taken.
    EXPECT_THAT(tx.try_send(4), ::testing::Not(Succeeds()));
    settle();
    EXPECT_EQ(drain(), (std::vector<int>{2, 3}));
}

TEST_F(MpscTest, ReceiverDrainsThenSeesClosedWhenAllSendersAreGone) {
    auto second = tx;
    ASSERT_THAT(tx.try_send(1), Succeeds());
    tx = {};
    EXPECT_THAT(rx.try_recv(), HasValue(1));
    // Empty and not closed, because `second` can still send.
    EXPECT_THAT(rx.try_recv(), FailsWithKind(ChannelErrorKind::empty));
    ASSERT_THAT(second.try_send(2), Succeeds());
    second = {};
    EXPECT_THAT(rx.try_recv(), HasValue(2));
    EXPECT_THAT(rx.try_recv(), FailsWithKind(ChannelErrorKind::closed));
}

TEST_F(MpscTest, WaitingReceiverWakesForAValueAndForTheLastSenderLeaving) {
    std::vector<std::expected<int, ChannelError>> got;
    start([](IntMpsc::Receiver& r,
             std::vector<std::expected<int, ChannelError>>& out) -> asio::awaitable<void> {
        for (;;) {
            auto v = co_await r.recv();
            out.push_back(v);
            if (!v) co_return;
        }
    }(rx, got));
    settle();
    ASSERT_THAT(tx.try_send(4), Succeeds());
    settle();
    // No send() ran in this test, so this is the only sender and the waiting receiver must wake
    // with closed.
    tx = {};
    settle();
    EXPECT_THAT(got, ::testing::ElementsAre(HasValue(4), FailsWithKind(ChannelErrorKind::closed)));
}

// The receiver goes away (dropped) or refuses more (close): senders, waiting
// or not, fail and get their value back.
class MpscReceiverGoneTest : public MpscTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MpscReceiverGoneTest, SendersFailWithTheirValue) {
    for (int v = 1; v <= 3; ++v) send(v);
    if (GetParam()) {
        rx.close();
        EXPECT_THAT(rx.try_recv(), HasValue(1));  // queued values survive close
    } else {
        rx = {};
    }
    settle();
    EXPECT_TRUE(tx.is_closed());
    send(4);
    // 1 and 2 were queued in time and stay successes. 3 was waiting and 4 came later, so both come
    // back negated, even where taking 1 had freed a slot.
    EXPECT_EQ(sent, (std::vector<int>{1, 2, -3, -4}));
}

INSTANTIATE_TEST_SUITE_P(CloseOrDrop, MpscReceiverGoneTest, ::testing::Bool());

TEST_F(MpscTest, CancelledWaitingSendIsNotDelivered) {
    asio::cancellation_signal signal;
    send(1);
    send(2);
    send(3, &signal);
    send(4);
    signal.emit(asio::cancellation_type::terminal);
    settle();
    EXPECT_EQ(aborted(), 1);
    // 3 was cancelled in the queue, so 4 moves up behind 2.
    EXPECT_EQ(drain(), (std::vector<int>{1, 2, 4}));
}

TEST(MpscUnbounded, NeverReportsFull) {
    auto [tx, rx] = IntMpsc::unbounded_channel();
    for (int i = 0; i < 10000; ++i) ASSERT_THAT(tx.try_send(i), Succeeds());
    for (int i = 0; i < 10000; ++i) ASSERT_THAT(rx.try_recv(), HasValue(i));
}

}  // namespace
}  // namespace corvane::rt
