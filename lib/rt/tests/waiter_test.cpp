#include "rt/waiter.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>

#include "rt/mpsc.hpp"
#include "rt/mutex.hpp"
#include "rt/semaphore.hpp"
#include "rt/tests/support.hpp"

namespace corvane::rt {
namespace {

// Primitives that outlive the io_context their waiters ran on, as state
// objects may outlive the runtime at exit.
TEST(ParkedWaiter, IsDestroyedWithItsContextAndSkippedByLaterGrants) {
    Mutex mutex;
    Semaphore sem(0);
    auto [tx, rx] = Mpsc<std::shared_ptr<int>>::channel(1);
    auto holder = mutex.try_lock();
    ASSERT_TRUE(tx.try_send(nullptr));

    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> frames_alive = token;
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [](Mutex& m, std::shared_ptr<int> keep) -> asio::awaitable<void> {
                auto g = co_await m.lock();
                (void)keep;
            }(mutex, token),
            asio::detached);
        asio::co_spawn(
            io,
            [](Semaphore& s, std::shared_ptr<int> keep) -> asio::awaitable<void> {
                auto p = co_await s.acquire();
                (void)keep;
            }(sem, token),
            asio::detached);
        asio::co_spawn(
            io,
            [](Mpsc<std::shared_ptr<int>>::Sender out, std::shared_ptr<int> keep) -> asio::awaitable<void> {
                co_await out.send(nullptr);
                (void)keep;
            }(tx, token),
            asio::detached);
        token.reset();
        io.poll();
        ASSERT_FALSE(frames_alive.expired());  // parked on the mutex, the semaphore and the full channel
    }
    // Destroying the context destroyed the parked frames (no cycle through the primitives).
    EXPECT_TRUE(frames_alive.expired());

    // Their places in the queues are given up: the primitives stay usable.
    holder->unlock();
    EXPECT_TRUE(mutex.try_lock());
    sem.add_permits(1);
    EXPECT_TRUE(sem.try_acquire());
    EXPECT_TRUE(rx.try_recv());
    EXPECT_TRUE(tx.try_send(nullptr));
}

}  // namespace
}  // namespace corvane::rt
