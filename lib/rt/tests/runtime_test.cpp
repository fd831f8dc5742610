#include "rt/runtime.hpp"

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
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

}  // namespace
}  // namespace corvane::rt
