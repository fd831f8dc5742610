/*
 * Exercises handing blocking callables to a pool of threads, first through the awaitable
 * spawn_blocking and then through BlockingPool itself. The two io_context tests run the loop on
 * the test thread and read what the coroutine stored only after run() has returned. The pool tests
 * post callables that signal a latch or a condition variable, so the number of started threads is
 * read at a known point.
 */
#include "rt/blocking.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/tests/support.hpp"
#include "rt/timeout.hpp"
#include "testing/expected.hpp"

namespace corvane::rt {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FailsWith;
using corvane::testing::HasValue;

struct Custom : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(SpawnBlocking, RunsOffTheLoopAndResumesOnTheCallersThread) {
    asio::io_context io;
    std::thread::id inside, after;
    int result = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result = co_await spawn_blocking([&] {
                inside = std::this_thread::get_id();
                return 6 * 7;
            });
            after = std::this_thread::get_id();
        },
        asio::detached);
    // The loop has to stay alive while the function runs on its other thread; if run() returned
    // early, result would still be 0.
    io.run();

    EXPECT_EQ(result, 42);
    EXPECT_NE(inside, std::this_thread::get_id());
    EXPECT_EQ(after, std::this_thread::get_id());
}

TEST(SpawnBlocking, RethrowsWhatTheFunctionThrew) {
    asio::io_context io;
    std::string caught;
    bool void_ran = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await spawn_blocking([&] { void_ran = true; });
            try {
                // The exception has to cross threads with its type intact: anything but a Custom
                // would miss the handler below and leave caught empty.
                co_await spawn_blocking([]() -> int { throw Custom("disk on fire"); });
            } catch (const Custom& e) {
                caught = e.what();
            }
        },
        asio::detached);
    io.run();

    EXPECT_TRUE(void_ran);
    EXPECT_EQ(caught, "disk on fire");
}

TEST(SpawnBlocking, UsesTheRuntimesBlockingPool) {
    Runtime rt(2, 2);
    auto* pool = &rt.blocking_pool();
    // The pool pointer is a parameter, so the coroutine frame holds its own copy of it.
    auto r = block_on(rt.executor(), [](BlockingPool* p) -> asio::awaitable<bool> {
        auto ask = [p] { return p->running_in_this_thread(); };
        co_return co_await spawn_blocking(std::move(ask));
    }(pool));
    EXPECT_THAT(r, HasValue(true));
}

// Threads start with the work, one for each piece in flight, and never more
// than the bound: work beyond it waits for a thread.
TEST(BlockingPool, StartsThreadsAsWorkArrivesUpToItsBound) {
    BlockingPool pool(3);
    EXPECT_EQ(pool.started_threads(), 0u);

    std::latch first(1);
    pool.post([&] { first.count_down(); });
    first.wait();
    EXPECT_EQ(pool.started_threads(), 1u);

    std::mutex m;
    std::condition_variable cv;
    int running = 0, most = 0, done = 0;
    bool open = false;
    for (int i = 0; i < 6; ++i)
        pool.post([&] {
            std::unique_lock lock(m);
            most = std::max(most, ++running);
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
            --running;
            ++done;
            cv.notify_all();
        });
    {
        std::unique_lock lock(m);
        // No callable can leave before open is set, so running climbs to 3 and stays there; a pool
        // that started fewer threads would hang here.
        cv.wait(lock, [&] { return running == 3; });
        open = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done == 6; });
    }
    EXPECT_EQ(most, 3);
    EXPECT_EQ(pool.started_threads(), 3u);
}

// Work that waits on further work posted to the same pool finds a thread for
// it while the chain is no longer than the bound, as with threads started up front.
TEST(BlockingPool, WorkWaitingOnNestedWorkGetsAThread) {
    constexpr int depth = 4;
    BlockingPool pool(depth);
    std::latch all(1);
    // Each level blocks its thread until the next level has run. With depth 4, levels 1 to 3 sit
    // in inner.wait() while level 4 counts down all, so four threads are needed at once.
    std::function<void(int)> nest = [&](int level) {
        if (level == depth) {
            all.count_down();
            return;
        }
        std::latch inner(1);
        pool.post([&] {
            nest(level + 1);
            inner.count_down();
        });
        inner.wait();
    };
    pool.post([&] { nest(1); });
    all.wait();
    EXPECT_EQ(pool.started_threads(), static_cast<std::size_t>(depth));
}

TEST(BlockingPool, AfterStopWorkNeitherRunsNorStartsAThread) {
    BlockingPool pool(2);
    std::latch ran(1);
    pool.post([&] { ran.count_down(); });
    ran.wait();
    pool.stop();
    bool late_ran = false;
    pool.post([&] { late_ran = true; });
    // One thread had started before stop(), so a count of 0 shows that stop() clears it and that
    // the late post adds none.
    EXPECT_EQ(pool.started_threads(), 0u);
    EXPECT_FALSE(late_ran);
}

}  // namespace
}  // namespace corvane::rt
