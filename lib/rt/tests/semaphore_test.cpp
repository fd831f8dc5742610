/*
 * Checks that permits are granted strictly in arrival order, even when a later and smaller request
 * would fit. queue() starts a coroutine that waits for its permits, logs its name and stores the
 * permit in `held`, where it counts as taken until the test clears it. Tests add permits, cancel
 * requests or clear `held`, and settle so that waiters can react.
 */
#include "rt/semaphore.hpp"

#include <optional>
#include <string>
#include <vector>

#include "rt/tests/support.hpp"

namespace corvane::rt {
namespace {

using ::testing::ElementsAre;

class SemaphoreTest : public testing::Loop {
protected:
    // Queues a request for `n` permits; granted permits are kept in `held`.
    void queue(std::size_t n, std::string name, asio::cancellation_signal* signal = nullptr) {
        start(
            [](SemaphoreTest& t, std::size_t count, std::string id) -> asio::awaitable<void> {
                auto permit = co_await t.sem.acquire(count);
                t.log.push_back(id);
                t.held.push_back(std::move(permit));
            }(*this, n, std::move(name)),
            signal);
        settle();
    }

    // Starts with no permits, so requests wait until a test adds some.
    Semaphore sem{0};
    std::vector<std::string> log;
    std::vector<SemaphorePermit> held;
};

TEST_F(SemaphoreTest, LargeRequestAtTheHeadHoldsBackSmallerOnes) {
    queue(2, "a");
    queue(1, "b");

    sem.add_permits(1);
    settle();
    // One permit is free and would satisfy "b", but "a" is ahead and needs two.
    EXPECT_THAT(log, ElementsAre());
    EXPECT_FALSE(sem.try_acquire(1));  // would pass "a"

    sem.add_permits(1);
    settle();
    EXPECT_THAT(log, ElementsAre("a"));

    held.clear();  // "a" gives its two permits back
    settle();
    EXPECT_THAT(log, ElementsAre("a", "b"));
    // Two permits came back and "b" took one of them.
    EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(SemaphoreTest, WaitersAreServedInArrivalOrder) {
    for (auto name : {"a", "b", "c", "d"}) queue(1, name);
    for (int i = 0; i < 4; ++i) {
        // A single permit per round serves one waiter, and since `held` keeps it, the next waiter
        // needs the next round.
        sem.add_permits(1);
        settle();
    }
    EXPECT_THAT(log, ElementsAre("a", "b", "c", "d"));
}

TEST_F(SemaphoreTest, CancelledLargeRequestLetsTheSmallerOnesThrough) {
    asio::cancellation_signal signal;
    sem.add_permits(1);
    queue(2, "a", &signal);
    queue(1, "b");
    EXPECT_THAT(log, ElementsAre());

    // The free permit was too little for "a"; with that request gone it goes to "b" without any
    // being added.
    signal.emit(asio::cancellation_type::terminal);
    settle();

    EXPECT_EQ(aborted(), 1);
    EXPECT_THAT(log, ElementsAre("b"));
    held.clear();
    EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(SemaphoreTest, CancelledWaiterNeverReceivesPermits) {
    asio::cancellation_signal signal;
    queue(1, "a", &signal);
    queue(1, "b");
    signal.emit(asio::cancellation_type::terminal);
    settle();

    sem.add_permits(1);
    settle();

    EXPECT_THAT(log, ElementsAre("b"));
    // The only permit is with "b" in `held`; none was set aside for the cancelled "a".
    EXPECT_EQ(sem.available_permits(), 0u);
}

TEST(SemaphorePermit, ReturnsItsPermitsOnceAndMayOutliveTheSemaphore) {
    std::optional<SemaphorePermit> kept;
    {
        Semaphore sem(3);
        auto p = sem.try_acquire(2);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->count(), 2u);
        EXPECT_EQ(sem.available_permits(), 1u);
        // One of three permits is left, so this fails and takes nothing.
        EXPECT_FALSE(sem.try_acquire(2));

        SemaphorePermit moved = std::move(*p);
        // The moved-from permit has nothing to return, so the count stays at 1.
        p.reset();
        EXPECT_EQ(sem.available_permits(), 1u);
        moved.release();
        // The second release adds nothing: 1 + 2 gives 3, not 5.
        moved.release();
        EXPECT_EQ(sem.available_permits(), 3u);
        kept = sem.try_acquire(3);
    }
    // Returns three permits after the semaphore is destroyed, which the permit must tolerate.
    kept.reset();
}

}  // namespace
}  // namespace corvane::rt
