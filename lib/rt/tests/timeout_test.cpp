/*
 * Checks how a timed operation can end: with a value, by the deadline, by its own exception, or
 * through an abort of its caller. Each test passes a coroutine to run, which blocks the test
 * thread until it has finished, so the mutex and the result can be examined plainly afterwards.
 * Deadlines of 1ms go with operations that cannot finish soon, and far deadlines with operations
 * that end early or get aborted.
 */
#include "rt/timeout.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/tests/support.hpp"
#include "rt/use_tuple.hpp"
#include "testing/expected.hpp"

namespace corvane::rt {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FailsWith;
using corvane::testing::FailsWithKind;
using corvane::testing::HasValue;
using corvane::testing::Succeeds;

asio::awaitable<int> after(std::chrono::milliseconds d, int value) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    co_return value;
}

class TimeoutTest : public ::testing::Test {
protected:
    // block_on adds an expected layer of its own: HasValue(HasValue(5)) means that the coroutine
    // ended normally and the timeout inside it gave 5.
    template <typename T>
    auto run(asio::awaitable<T> body) {
        return block_on(rt.executor(), std::move(body));
    }

    Runtime rt{2, 1};
};

TEST_F(TimeoutTest, OperationThatCompletesInTimeGivesItsValue) {
    auto r = run([]() -> asio::awaitable<std::expected<int, Elapsed>> {
        co_return co_await timeout(1h, after(0ms, 5));
    }());
    EXPECT_THAT(r, HasValue(HasValue(5)));
}

TEST_F(TimeoutTest, DeadlineCancelsTheOperation) {
    Mutex m;
    auto holder = m.try_lock();
    auto r = run([](Mutex& mx) -> asio::awaitable<std::expected<MutexGuard, Elapsed>> {
        co_return co_await timeout(1ms, mx.lock());
    }(m));
    EXPECT_THAT(r, HasValue(FailsWith("deadline has elapsed")));
    // The cancelled lock request left the queue: releasing frees the mutex.
    holder->unlock();
    EXPECT_FALSE(m.is_locked());
}

TEST_F(TimeoutTest, ExceptionFromTheOperationIsRethrownWithoutWaitingForTheDeadline) {
    auto r = run([]() -> asio::awaitable<std::string> {
        try {
            co_await timeout(24h, []() -> asio::awaitable<int> {
                co_await testing::yield();
                throw std::runtime_error("refused");
            }());
        } catch (const std::runtime_error& e) {
            // std::system_error is a runtime_error too, so only the text tells the operation's own
            // exception from an operation_aborted.
            co_return e.what();
        }
        co_return "no exception";
    }());
    EXPECT_THAT(r, HasValue(std::string("refused")));
}

TEST_F(TimeoutTest, ErrorCodeCausedByTheDeadlineCountsAsElapsed) {
    // Under as_tuple a cancelled wait returns operation_aborted as a value; the
    // deadline caused it, so the caller sees Elapsed, not the error code.
    auto r = run([]() -> asio::awaitable<bool> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        // The wait ends without throwing, but its cancellation state is set by then, so the tuple
        // is not stored as a value and the elapsed flag decides the result.
        auto result = co_await timeout(1ms, t.async_wait(rt::use_tuple));
        co_return !result.has_value();
    }());
    EXPECT_THAT(r, HasValue(true));
}

TEST_F(TimeoutTest, VoidOperation) {
    auto r = run([]() -> asio::awaitable<bool> {
        auto fast = co_await timeout(1h, testing::yield());
        // The wrapper drops the int of after, which makes this a void operation too.
        auto slow = co_await timeout(1ms, []() -> asio::awaitable<void> { co_await after(1h, 0); }());
        co_return fast.has_value() && !slow.has_value();
    }());
    EXPECT_THAT(r, HasValue(true));
}

TEST_F(TimeoutTest, AbortingTheCallerCancelsTheOperationAndWaitsForIt) {
    Mutex m;
    auto holder = m.try_lock();
    // The closure is gone after this statement while the coroutine runs on, so the mutex comes in
    // as a parameter, kept in the frame, and not as a capture.
    auto task = spawn(rt.executor(), [](Mutex& mx) -> asio::awaitable<bool> {
        auto r = co_await timeout(24h, mx.lock());
        co_return r.has_value();
    }(m));
    auto r = run([](Task<bool>& t) -> asio::awaitable<std::expected<bool, JoinError>> {
        co_await after(1ms, 0);
        t.abort();
        // The aborted task stays parked in timeout until its lock request has unwound, so after
        // the join the unlock below finds no request to grant.
        co_return co_await t.join();
    }(task));
    EXPECT_THAT(r, HasValue(FailsWithKind(JoinError::Kind::aborted)));
    holder->unlock();
    EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace corvane::rt
