/*
 * Drives a mutex on a stepped loop and reads from `order` which waiter got the lock when. A test
 * usually takes the lock with try_lock, queues coroutines behind it, then unlocks and settles.
 * Unlocking passes ownership to the first waiter before that coroutine runs, so some tests act in
 * the gap between unlock() and settle().
 */
#include "rt/mutex.hpp"

#include <optional>
#include <vector>

#include "rt/tests/support.hpp"

namespace corvane::rt {
namespace {

using ::testing::ElementsAre;

class MutexTest : public testing::Loop {
protected:
    // Queues a waiter that records `id` when it gets the lock and then releases it.
    void queue_waiter(int id, asio::cancellation_signal* signal = nullptr) {
        start(
            [](Mutex& m, std::vector<int>& log, int i) -> asio::awaitable<void> {
                // The guard is released when the coroutine ends, which passes the lock on to the
                // next waiter.
                auto guard = co_await m.lock();
                log.push_back(i);
            }(mutex, order, id),
            signal);
        settle();
    }

    Mutex mutex;
    std::vector<int> order;
};

TEST_F(MutexTest, WaitersGetTheLockInArrivalOrder) {
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);
    for (int id = 0; id < 5; ++id) queue_waiter(id);
    EXPECT_THAT(order, ElementsAre());

    // One unlock serves all five: each waiter's guard wakes the next within the same settle().
    holder->unlock();
    settle();

    EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4));
    EXPECT_FALSE(mutex.is_locked());
}

TEST_F(MutexTest, TryLockDoesNotJumpTheQueue) {
    auto holder = mutex.try_lock();
    queue_waiter(0);

    holder->unlock();
    // The lock went to the waiter, which has not resumed yet.
    EXPECT_FALSE(mutex.try_lock());
    settle();

    EXPECT_THAT(order, ElementsAre(0));
    // The returned guard is a temporary, so the lock is free again after this statement.
    EXPECT_TRUE(mutex.try_lock());
}

// Which of three queued waiters is cancelled.
class MutexCancelTest : public MutexTest, public ::testing::WithParamInterface<int> {};

TEST_P(MutexCancelTest, CancelledWaiterLeavesTheQueueAndTheNextOneWakes) {
    auto holder = mutex.try_lock();
    // Sized once and never grown, since the queued waiters hold slots that refer to these signals
    // in place.
    std::vector<asio::cancellation_signal> signals(3);
    for (int id = 0; id < 3; ++id) queue_waiter(id, &signals[id]);

    signals[GetParam()].emit(asio::cancellation_type::terminal);
    settle();
    EXPECT_EQ(aborted(), 1);
    EXPECT_THAT(order, ElementsAre());

    holder->unlock();
    settle();

    std::vector<int> expected;
    // With parameter 1, for example, the expected order is 0, 2.
    for (int id = 0; id < 3; ++id)
        if (id != GetParam()) expected.push_back(id);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(mutex.try_lock());
}

INSTANTIATE_TEST_SUITE_P(HeadMiddleTail, MutexCancelTest, ::testing::Values(0, 1, 2));

TEST_F(MutexTest, CancellationAfterTheHandOverReleasesTheLock) {
    auto holder = mutex.try_lock();
    asio::cancellation_signal signal;
    bool got_lock = false;
    start(
        [](Mutex& m, bool& got) -> asio::awaitable<void> {
            auto guard = co_await m.lock();
            got = true;
            // The next wait sees the pending cancellation and unwinds, guard included.
            co_await testing::yield();
        }(mutex, got_lock),
        &signal);
    settle();
    queue_waiter(1);

    holder->unlock();                                // hands the lock to the first waiter...
    signal.emit(asio::cancellation_type::terminal);  // ...which is cancelled before it resumes
    settle();

    // The cancellation came after the hand-over, so lock() still succeeds. The abort surfaces at
    // the yield, and unwinding the guard there passes the lock to waiter 1.
    EXPECT_TRUE(got_lock);
    EXPECT_EQ(aborted(), 1);
    EXPECT_THAT(order, ElementsAre(1));
    EXPECT_FALSE(mutex.is_locked());
}

TEST(MutexGuard, MayOutliveTheMutexAndReleasesOnce) {
    std::optional<MutexGuard> guard;
    {
        Mutex m;
        guard = m.try_lock();
        ASSERT_TRUE(guard && *guard);
        MutexGuard moved = std::move(*guard);
        // A moved-from guard is empty and no longer owns the lock, while the mutex stays locked
        // through `moved`.
        EXPECT_FALSE(*guard);
        EXPECT_TRUE(m.is_locked());
        *guard = std::move(moved);
        EXPECT_TRUE(m.is_locked());
    }
    // The mutex is already destroyed here, so the guard must not depend on it. The second unlock
    // finds nothing to release and does nothing.
    guard->unlock();
    guard->unlock();
    EXPECT_FALSE(*guard);
}

}  // namespace
}  // namespace corvane::rt
