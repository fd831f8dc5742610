/*
 * Runs coroutines on a real runtime and checks what a task handle reports: a value, the exception
 * thrown, an abort, or a result that was already taken. The TaskTest cases put their steps into
 * one outer coroutine, which run() executes while the test thread waits, and then assert on the
 * single outcome. Inside, that coroutine usually spawns a child, acts on its handle and joins it.
 * Nothing steps the loop here, so the order of events comes from oneshots, yields and polling.
 */
#include "rt/task.hpp"

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/tests/support.hpp"
#include "rt/timeout.hpp"
#include "testing/expected.hpp"

namespace corvane::rt {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FailsWithKind;
using corvane::testing::HasValue;
using corvane::testing::Succeeds;

class TaskTest : public ::testing::Test {
protected:
    // Blocks the test thread until `body` ends. An exception that escapes `body` comes back as a
    // JoinError, so it fails the final match instead of leaving the test.
    template <typename T>
    std::expected<T, JoinError> run(asio::awaitable<T> body) {
        return block_on(rt.executor(), std::move(body));
    }

    Runtime rt{2, 2};
};

asio::awaitable<int> forty_two() {
    co_return 42;
}

asio::awaitable<int> throws() {
    // Suspends once first, so the exception is thrown from a resumed coroutine and not on its
    // first run.
    co_await testing::yield();
    throw std::runtime_error("boom");
}

// Waits for a value that only arrives when the test sends it.
asio::awaitable<int> wait_for(std::shared_ptr<Oneshot<int>::Receiver> rx) {
    // A sender that goes away without sending turns into -1.
    auto v = co_await rx->recv();
    co_return v.value_or(-1);
}

TEST_F(TaskTest, JoinGivesTheValue) {
    auto r = run([](asio::any_io_executor ex) -> asio::awaitable<int> {
        auto task = spawn(ex, forty_two());
        auto joined = co_await task.join();
        co_return joined.value_or(0);
    }(rt.executor()));
    EXPECT_THAT(r, HasValue(42));
}

TEST_F(TaskTest, JoinReportsWhatTheTaskThrew) {
    auto r = run([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
        // The temporary handle lives until the end of the full expression, and so until the join
        // has finished.
        auto joined = co_await spawn(ex, throws()).join();
        co_return joined ? "value" : joined.error().message();
    }(rt.executor()));
    EXPECT_THAT(r, HasValue(std::string("task failed: boom")));
}

TEST_F(TaskTest, AbortCancelsAWaitingTask) {
    auto r = run([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
        // `tx` stays alive and never sends, so only the abort can end the child's wait; dropping
        // it would give -1 instead.
        auto [tx, rx] = Oneshot<int>::channel();
        auto task = spawn(ex, wait_for(std::make_shared<Oneshot<int>::Receiver>(std::move(rx))));
        // Gives the child a chance to reach its wait before it is aborted.
        co_await testing::yield();
        task.abort();
        auto joined = co_await task.join();
        co_return joined ? "value" : joined.error().message();
    }(rt.executor()));
    EXPECT_THAT(r, HasValue(std::string("task was aborted")));
}

TEST_F(TaskTest, AbortStopsABusyTaskAtItsNextWait) {
    auto r = run([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
        auto spins = std::make_shared<std::atomic<int>>(0);
        auto task = spawn(ex, [spins]() -> asio::awaitable<void> {
            // The loop has no exit of its own, so the task can end only when the wait inside
            // yield() notices the abort.
            for (;;) {
                spins->fetch_add(1);
                co_await testing::yield();
            }
        });
        while (spins->load() < 3) co_await testing::yield();
        // At least three rounds have begun by now, so the abort meets a task that is already
        // running.
        task.abort();
        auto joined = co_await task.join();
        co_return joined ? "value" : joined.error().message();
    }(rt.executor()));
    EXPECT_THAT(r, HasValue(std::string("task was aborted")));
}

TEST_F(TaskTest, AbortAfterTheEndIsHarmless) {
    auto r = run([](asio::any_io_executor ex) -> asio::awaitable<int> {
        auto task = spawn(ex, forty_two());
        while (!task.is_finished()) co_await testing::yield();
        // The result is already stored, and a late abort must not replace the 42.
        task.abort();
        auto joined = co_await task.join();
        co_return joined.value_or(0);
    }(rt.executor()));
    EXPECT_THAT(r, HasValue(42));
}

TEST_F(TaskTest, DroppingTheHandleDetaches) {
    auto r = run([](asio::any_io_executor ex) -> asio::awaitable<int> {
        auto [in_tx, in_rx] = Oneshot<int>::channel();
        // Without a handle there is nothing to join, so the detached task reports back through
        // this second channel.
        auto [out_tx, out_rx] = Oneshot<int>::channel();
        {
            auto task = spawn(
                ex,
                [rx = std::make_shared<Oneshot<int>::Receiver>(std::move(in_rx)),
                 tx = std::make_shared<Oneshot<int>::Sender>(std::move(out_tx))]() -> asio::awaitable<void> {
                    auto v = co_await rx->recv();
                    tx->send(v.value_or(-1) + 1);
                });
        }
        // The handle is gone here. The task adds 1 to the 1 it gets, giving 2. Had dropping the
        // handle cancelled the task, its sender would have gone too and the result would be 0.
        in_tx.send(1);
        auto v = co_await out_rx.recv();
        co_return v.value_or(0);
    }(rt.executor()));
    EXPECT_THAT(r, HasValue(2));
}

TEST_F(TaskTest, ResultIsTakenOnce) {
    auto r = run([](asio::any_io_executor ex) -> asio::awaitable<bool> {
        auto task = spawn(ex, forty_two());
        auto first = co_await task.join();
        // The first join moved the result out, so this one reports taken; so does a
        // default-constructed handle, which never had a task.
        auto second = co_await task.join();
        Task<int> empty;
        auto third = co_await empty.join();
        co_return first == 42 && !second && second.error().kind() == JoinError::Kind::taken && !third &&
            third.error().kind() == JoinError::Kind::taken;
    }(rt.executor()));
    EXPECT_THAT(r, HasValue(true));
}

TEST_F(TaskTest, JoinCancelledByATimeoutLeavesTheTaskRunning) {
    auto r = run([](asio::any_io_executor ex) -> asio::awaitable<int> {
        auto [tx, rx] = Oneshot<int>::channel();
        auto task = spawn(ex, wait_for(std::make_shared<Oneshot<int>::Receiver>(std::move(rx))));
        // The child cannot finish before 7 is sent below, so this join must time out. Only the
        // wait is cancelled, and both the task and its handle stay usable for the second join.
        auto early = co_await timeout(1ms, task.join());
        // Reports a join that finished too early as -1, which cannot match the expected 7.
        if (early) co_return -1;
        tx.send(7);
        auto joined = co_await task.join();
        co_return joined.value_or(0);
    }(rt.executor()));
    EXPECT_THAT(r, HasValue(7));
}

TEST_F(TaskTest, CallableAndItsCapturesLiveAsLongAsTheTask) {
    auto r = run([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
        // This lambda is a temporary that ends with the statement, while its coroutine reads
        // `text` after a yield, so spawn has to keep the callable itself. The string is too long
        // for an inline buffer, so a destroyed capture would mean reading freed memory.
        auto task = spawn(ex, [text = std::string(100, 'x')]() -> asio::awaitable<std::string> {
            co_await testing::yield();
            co_return text;
        });
        auto joined = co_await task.join();
        co_return joined.value_or("");
    }(rt.executor()));
    EXPECT_THAT(r, HasValue(std::string(100, 'x')));
}

// A task's executor is its own strand; spawning from it must not nest the
// child's strand inside the parent's, which would serialise the two.
TEST_F(TaskTest, TaskSpawnedFromATaskIsNotSerialisedWithIt) {
    using Strand = asio::strand<asio::any_io_executor>;
    auto r = run([]() -> asio::awaitable<bool> {
        auto parent = co_await asio::this_coro::executor;
        auto child = spawn(parent, []() -> asio::awaitable<bool> {
            auto ex = co_await asio::this_coro::executor;
            // True when the child runs on a strand whose inner executor is not a strand as well.
            // Wrapping the parent's executor as it stands would give a strand over a strand. The
            // parent would then hold up its child whenever it ran.
            co_return ex.target_type() == typeid(Strand) &&
                ex.target<Strand>()->get_inner_executor().target_type() != typeid(Strand);
        });
        auto own_strand_over_the_runtime = co_await child.join();
        // Comparing with true also covers a failed join, which holds an error and so compares
        // unequal.
        co_return parent.target_type() == typeid(Strand) && own_strand_over_the_runtime == true;
    }());
    EXPECT_THAT(r, HasValue(true));
}

TEST_F(TaskTest, VoidTask) {
    auto r = run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        bool ran = false;
        // The reference to `ran` stays valid because this coroutine awaits the join before the
        // variable goes out of scope.
        auto joined = co_await spawn(ex, [&ran]() -> asio::awaitable<void> {
                          ran = true;
                          co_return;
                      }).join();
        // A void body has no value to match, so a failure is thrown and reaches the test as an
        // error from run().
        if (!joined || !ran) throw std::runtime_error("void task did not run");
    }(rt.executor()));
    EXPECT_THAT(r, Succeeds());
}

TEST(BlockOn, ReportsAnExceptionAsFailed) {
    Runtime rt(1, 1);
    // The exception is thrown on the runtime's side, and block_on has to carry it to the calling
    // thread as an error instead of rethrowing it.
    EXPECT_THAT(block_on(rt.executor(), throws()), FailsWithKind(JoinError::Kind::failed));
}

}  // namespace
}  // namespace corvane::rt
