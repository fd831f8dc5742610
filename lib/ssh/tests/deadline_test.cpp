#include "ssh/deadline.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "rt/rt.hpp"
#include "ssh/tests/support.hpp"
#include "testing/block_on.hpp"

namespace corvane::ssh {
namespace {

using namespace std::chrono_literals;
using test::error_text;

// A clock the test moves by hand: each sleep waits until `advance` has moved
// the clock past its end.
class FakeClock {
public:
    Sleeper sleeper() {
        return [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
            auto [tx, rx] = rt::Oneshot<int>::channel();
            {
                std::lock_guard lock(m_mutex);
                m_sleepers.push_back({m_now + d, std::move(tx)});
                ++m_started;
            }
            (void)co_await rx.recv();
        };
    }
    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard lock(m_mutex);
        m_now += d;
        for (auto& s : m_sleepers)
            if (s.until <= m_now) (void)s.wake.send(0);
    }
    int started() {
        std::lock_guard lock(m_mutex);
        return m_started;
    }

private:
    struct Sleeping {
        std::chrono::steady_clock::duration until;
        rt::Oneshot<int>::Sender wake;
    };
    std::mutex m_mutex;
    std::chrono::steady_clock::duration m_now{};
    std::deque<Sleeping> m_sleepers;
    int m_started = 0;
};

class DeadlineTest : public ::testing::Test {
protected:
    // Runs an attempt that ends when `finish` is sent, under a 30 s budget.
    rt::Task<std::expected<int, SshError>> start(PauseReceiver pause, rt::Oneshot<int>::Receiver finish) {
        auto attempt = [](rt::Oneshot<int>::Receiver f) -> asio::awaitable<std::expected<int, SshError>> {
            auto v = co_await f.recv();
            co_return v ? *v : -1;
        };
        return rt::spawn(runtime.executor(),
                         deadline_with_interaction_pause<int>(attempt(std::move(finish)), std::move(pause),
                                                              30s, "router1", 22, clock.sleeper()));
    }
    void settle() { std::this_thread::sleep_for(50ms); }
    // A sleep starts at "now" as the fake clock has it, so the clock may only
    // move once the deadline has started it; a fixed wait is not enough on a
    // loaded machine.
    void wait_for_sleeps(int n) {
        for (int i = 0; i < 1000 && clock.started() < n; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GE(clock.started(), n);
    }
    std::expected<int, SshError> join(rt::Task<std::expected<int, SshError>>& task) {
        auto r = testing::block_on(runtime.executor(), task.join());
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::unexpected(SshError::other("join failed"));
    }

    rt::Runtime runtime{2, 2};
    FakeClock clock;
};

TEST_F(DeadlineTest, NoQuestionTimesOutAfterOneBudget) {
    auto [pause_tx, pause_rx] = rt::Watch<bool>::channel(false);
    auto [finish_tx, finish_rx] = rt::Oneshot<int>::channel();
    auto task = start(std::move(pause_rx), std::move(finish_rx));
    wait_for_sleeps(1);
    clock.advance(29s);
    settle();
    EXPECT_FALSE(task.is_finished());
    clock.advance(1s);
    EXPECT_EQ(error_text(join(task)), "timeout connecting to router1:22");
    // The attempt was stopped (its cancellation lands a moment later): nobody
    // receives what it would have finished with.
    for (int i = 0; i < 200 && !finish_tx.is_closed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finish_tx.is_closed());
}

TEST_F(DeadlineTest, PausedWhileAskedAndRestartedOnEachAnswer) {
    auto [pause_tx, pause_rx] = rt::Watch<bool>::channel(false);
    auto [finish_tx, finish_rx] = rt::Oneshot<int>::channel();
    auto task = start(std::move(pause_rx), std::move(finish_rx));
    wait_for_sleeps(1);
    clock.advance(20s);
    {
        auto guard = InteractionPauseGuard::enter(pause_tx);
        settle();
        // Two minutes with the question open: no clock runs.
        clock.advance(120s);
        settle();
        EXPECT_FALSE(task.is_finished());
    }
    // Answered: the full budget again, not the 10 s that were left.
    wait_for_sleeps(2);
    clock.advance(29s);
    settle();
    EXPECT_FALSE(task.is_finished());
    ASSERT_TRUE(finish_tx.send(7).has_value());
    EXPECT_EQ(join(task).value_or(0), 7);
}

TEST_F(DeadlineTest, AQuestionOpenWhenTheTimerFiresKeepsTheAttempt) {
    auto [pause_tx, pause_rx] = rt::Watch<bool>::channel(false);
    auto [finish_tx, finish_rx] = rt::Oneshot<int>::channel();
    auto task = start(std::move(pause_rx), std::move(finish_rx));
    wait_for_sleeps(1);
    // The flag goes up and the timer fires together; the flag wins.
    pause_tx.send(true);
    clock.advance(30s);
    settle();
    EXPECT_FALSE(task.is_finished());
    ASSERT_TRUE(finish_tx.send(1).has_value());
    EXPECT_EQ(join(task).value_or(0), 1);
}

TEST_F(DeadlineTest, WithTheFlagGoneOnePlainBudgetRemains) {
    auto [pause_tx, pause_rx] = rt::Watch<bool>::channel(false);
    auto [finish_tx, finish_rx] = rt::Oneshot<int>::channel();
    auto task = start(std::move(pause_rx), std::move(finish_rx));
    wait_for_sleeps(1);
    clock.advance(10s);
    { auto dropped = std::move(pause_tx); }
    wait_for_sleeps(2);
    clock.advance(29s);
    settle();
    EXPECT_FALSE(task.is_finished());
    clock.advance(1s);
    EXPECT_EQ(error_text(join(task)), "timeout connecting to router1:22");
}

TEST_F(DeadlineTest, TheAttemptsOwnResultPassesThrough) {
    auto [pause_tx, pause_rx] = rt::Watch<bool>::channel(false);
    auto attempt = []() -> asio::awaitable<std::expected<int, SshError>> {
        co_return std::unexpected(SshError::auth_failed("u", "no"));
    };
    auto r = testing::block_on(
        runtime.executor(),
        deadline_with_interaction_pause<int>(attempt(), std::move(pause_rx), 30s, "h", 22, clock.sleeper()));
    EXPECT_EQ(error_text(r), "authentication failed for user 'u': no");
}

}  // namespace
}  // namespace corvane::ssh
