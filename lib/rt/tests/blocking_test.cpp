#include "rt/blocking.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <latch>
#include <memory>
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
    auto pool = rt.blocking_executor();
    auto r = block_on(rt.executor(), [](asio::any_io_executor p) -> asio::awaitable<bool> {
        auto ask = [p] { return p.target<asio::thread_pool::executor_type>()->running_in_this_thread(); };
        co_return co_await spawn_blocking(std::move(ask));
    }(pool));
    EXPECT_THAT(r, HasValue(true));
}

TEST(SpawnBlocking, ACancelledCallerStopsWaitingWhileTheFunctionRunsOn) {
    Runtime rt(2, 2);
    auto gate = std::make_shared<std::latch>(1);
    auto finished = std::make_shared<std::latch>(1);
    auto r = block_on(rt.executor(),
                      [](std::shared_ptr<std::latch> g,
                         std::shared_ptr<std::latch> f) -> asio::awaitable<std::expected<int, Elapsed>> {
                          // Named first: see the GCC 12 rules in rt/rt.hpp.
                          auto blocked = [g, f] {
                              g->wait();
                              f->count_down();
                              return 1;
                          };
                          co_return co_await timeout(1ms, spawn_blocking(std::move(blocked)));
                      }(gate, finished));
    // The caller is back although the function is still blocked on the gate.
    EXPECT_THAT(r, HasValue(FailsWith("deadline has elapsed")));
    gate->count_down();
    finished->wait();
}

}  // namespace
}  // namespace corvane::rt
