/*
 * Exercises a channel that carries at most one string, with the receiver waiting first and with
 * the sender acting first. receive() runs recv in a coroutine on the stepped loop and leaves the
 * outcome in `received`. When the receiver has to wait, a test acts on the sender and settles
 * again before it reads that outcome.
 */
#include "rt/oneshot.hpp"

#include <memory>
#include <optional>
#include <string>

#include "rt/tests/support.hpp"
#include "testing/expected.hpp"

namespace corvane::rt {
namespace {

using corvane::testing::FailsWithKind;
using corvane::testing::HasValue;
using corvane::testing::Succeeds;

class OneshotTest : public testing::Loop {
protected:
    // Starts a receive whose result lands in `received`.
    void receive() {
        start([](Oneshot<std::string>::Receiver& r,
                 std::optional<std::expected<std::string, ChannelError>>& out) -> asio::awaitable<void> {
            auto v = co_await r.recv();
            out = std::move(v);
        }(rx, received));
        settle();
    }

    Oneshot<std::string>::Sender tx;
    Oneshot<std::string>::Receiver rx;
    // The outer optional is empty while recv is still waiting; the inner expected then tells a
    // value from a channel error.
    std::optional<std::expected<std::string, ChannelError>> received;

    void SetUp() override { std::tie(tx, rx) = Oneshot<std::string>::channel(); }
};

TEST_F(OneshotTest, SendWakesAWaitingReceiver) {
    receive();
    EXPECT_FALSE(received);
    EXPECT_THAT(tx.send("pin"), Succeeds());
    settle();
    ASSERT_TRUE(received);
    EXPECT_THAT(*received, HasValue(std::string("pin")));
}

TEST_F(OneshotTest, ValueSentEarlierIsReceivedOnceThenClosed) {
    EXPECT_THAT(rx.try_recv(), FailsWithKind(ChannelErrorKind::empty));
    EXPECT_THAT(tx.send("pin"), Succeeds());
    EXPECT_THAT(rx.try_recv(), HasValue(std::string("pin")));
    // Once the value is taken nothing more can arrive, so the answer is closed, where before the
    // send it was empty.
    EXPECT_THAT(rx.try_recv(), FailsWithKind(ChannelErrorKind::closed));
}

TEST_F(OneshotTest, SenderDroppedWithoutSendingClosesAWaitingReceiver) {
    receive();
    tx = {};
    settle();
    ASSERT_TRUE(received);
    EXPECT_THAT(*received, FailsWithKind(ChannelErrorKind::closed));
}

TEST_F(OneshotTest, SenderDroppedBeforeTheReceiverAsks) {
    { auto gone = std::move(tx); }
    // The channel is closed by now, so recv finishes during the settle() inside receive() and no
    // further one is needed.
    receive();
    ASSERT_TRUE(received);
    EXPECT_THAT(*received, FailsWithKind(ChannelErrorKind::closed));
}

// The receiver goes away in one of two ways; either way the sender learns it.
class OneshotReceiverGoneTest : public OneshotTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OneshotReceiverGoneTest, SendFailsAndHandsTheValueBack) {
    if (GetParam())
        rx.close();
    else
        rx = {};
    // The sender sees the closure at once, without the loop having to run.
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send("answer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error, ChannelError::closed());
    EXPECT_EQ(r.error().value, "answer");
}

INSTANTIATE_TEST_SUITE_P(CloseOrDrop, OneshotReceiverGoneTest, ::testing::Bool());

TEST_F(OneshotTest, SenderIsSpentBySending) {
    EXPECT_THAT(tx.send("one"), Succeeds());
    // Sending uses up the sender, so it reports closed even though the receiver is still there and
    // has not taken the value.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("two"));
    // The refused second send must leave the first value in place.
    EXPECT_THAT(rx.try_recv(), HasValue(std::string("one")));
}

}  // namespace
}  // namespace corvane::rt
