#include "rt/runtime.hpp"

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "rt/task.hpp"

namespace corvane::rt {
namespace {

asio::awaitable<std::thread::id> loop_thread() {
    co_return std::this_thread::get_id();
}

// A task and what it spawns run on one thread, so that one request's steps
// never wake one another across CPUs.
asio::awaitable<std::pair<std::thread::id, std::thread::id>> parent_and_child() {
    const auto parent = std::this_thread::get_id();
    auto child = spawn(co_await asio::this_coro::executor, loop_thread());
    auto joined = co_await child.join();
    co_return std::pair{parent, joined.value_or(std::thread::id{})};
}

TEST(RuntimeLoops, ATaskAndWhatItSpawnsShareTheirLoopWhileNewWorkIsSpread) {
    Runtime rt(3, 1);
    std::set<std::thread::id> threads;
    for (int i = 0; i < 3; ++i) {
        auto ids = block_on(rt.executor(), parent_and_child());
        ASSERT_TRUE(ids.has_value());
        EXPECT_EQ(ids->first, ids->second);
        threads.insert(ids->first);
    }
    EXPECT_EQ(threads.size(), 3u);
}

// Work still queued on one loop when the runtime ends may hold the last
// reference to a strand of another loop (under AddressSanitizer, destroying
// the loops one by one read a freed strand service).
TEST(RuntimeLoops, EndsWithWorkQueuedThatHoldsAnotherLoopsStrand) {
    for (int round = 0; round < 20; ++round) {
        Runtime rt(2, 1);
        auto first = rt.executor();
        auto second = rt.executor();
        auto strand = asio::make_strand(second);
        rt.shutdown();
        // Queued after the loops stopped: destroyed unrun with the runtime.
        asio::post(first, [strand] {});
        asio::post(second, [strand = asio::make_strand(first)] {});
    }
}

// A release of free memory is a turn on every loop: it ends (and says so) only
// once each loop has come to it, after the work queued there before it, and a
// loop may ask for one without waiting on itself.
TEST(RuntimeLoops, ReleasingFreeMemoryEndsOnceEveryLoopHasTakenItsTurn) {
    using namespace std::chrono_literals;
    Runtime rt(3, 1);
    auto busy = rt.executor();
    std::promise<void> go_on;
    asio::post(busy, [wait = go_on.get_future().share()] { wait.wait(); });

    std::promise<std::thread::id> ended;
    rt.release_free_memory([&ended] { ended.set_value(std::this_thread::get_id()); });
    auto end = ended.get_future();
    EXPECT_EQ(end.wait_for(200ms), std::future_status::timeout);
    go_on.set_value();
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_NE(end.get(), std::this_thread::get_id());

    std::promise<void> from_a_loop;
    asio::post(rt.executor(), [&] { rt.release_free_memory([&from_a_loop] { from_a_loop.set_value(); }); });
    EXPECT_EQ(from_a_loop.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace corvane::rt
