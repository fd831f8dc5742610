#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>

#include "app/secret_commands.hpp"
#include "rt/rt.hpp"
#include "testing/block_on.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time that moves only when the test says; the timer re-reads it every
// millisecond of real time, so a move wakes it promptly.
struct FakeClock {
    using duration = Clock::duration;
    using rep = Clock::rep;
    using period = Clock::period;
    using time_point = Clock::time_point;
    static constexpr bool is_steady = true;

    static inline std::atomic<rep> ticks{0};
    static time_point now() { return time_point(duration(ticks.load())); }
    static void set(duration d) { ticks.store(d.count()); }
};

struct FakeWaitTraits {
    static FakeClock::duration to_wait_duration(const FakeClock::duration& d) {
        return std::clamp<FakeClock::duration>(d, 0ms, 1ms);
    }
    static FakeClock::duration to_wait_duration(const FakeClock::time_point& t) {
        return to_wait_duration(t - FakeClock::now());
    }
};

template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = Clock::now() + 20s;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(CacheSweep, RemovesExpiredValuesOnATenSecondSchedule) {
    FakeClock::set(0s);
    // Each sweep reads the cache's clock once; the test's puts read it too.
    std::atomic<int> clock_reads{0};
    auto registry = auth::SecretRegistry::create(
        std::make_shared<auth::KeyringBackend>(auth::BackendAvailability::needs_install("none")),
        std::make_shared<auth::OpBackend>(std::nullopt),
        std::make_shared<auth::SshAgentBackend>(auth::BackendAvailability::needs_install("none")), [&] {
            ++clock_reads;
            return FakeClock::now();
        });
    rt::Runtime runtime(2, 1);
    auto run = [&](auto op) { return corvane::testing::block_on(runtime.executor(), std::move(op)); };
    auto size = [&] { return run(registry->cache().size()); };

    auto sweep = rt::spawn(runtime.executor(), run_cache_sweep_loop<FakeClock, FakeWaitTraits>(registry));
    // The first pass runs at once.
    ASSERT_TRUE(eventually([&] { return clock_reads == 1; }));

    run(registry->cache().put(auth::SecretRef(core::inventory::secret::Env{"A"}), core::SecretString("a")));
    FakeClock::set(5s);
    run(registry->cache().put(auth::SecretRef(core::inventory::secret::Env{"B"}), core::SecretString("b")));
    const int puts = 2;

    // At 60 the passes due at 10, 20, …, 60 run (each reads the time now):
    // A (expiring at 60) goes, B (expiring at 65) stays.
    FakeClock::set(60s);
    ASSERT_TRUE(eventually([&] { return clock_reads == puts + 7; }));
    EXPECT_EQ(size(), 1u);
    EXPECT_TRUE(run(registry->cache().get(auth::SecretRef(core::inventory::secret::Env{"B"}))).has_value());

    // Nothing is due before 70; the pass at 70 takes B.
    FakeClock::set(70s);
    ASSERT_TRUE(eventually([&] { return size() == 0; }));
    EXPECT_EQ(clock_reads, puts + 1 + 8);  // the get above read the clock once

    sweep.abort();
    runtime.shutdown();
}

}  // namespace
}  // namespace corvane::app
