#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rt/waiter.hpp"

namespace corvane::rt {

// Threads for blocking work, started as the work arrives rather than up front:
// a thread costs its stack and, once it allocates, a malloc arena, and most
// processes need few of them. One more starts whenever every started thread
// has work, up to `max_threads`; so work that waits on other work posted here
// finds a thread as long as no more than `max_threads` are in flight, as with
// a pool started in full. Started threads stay until stop().
class BlockingPool {
public:
    explicit BlockingPool(unsigned max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    template <typename Fn>
    void post(Fn fn) {
        admit();
        asio::post(m_pool, [this, fn = std::move(fn)]() mutable {
            struct Done {
                BlockingPool* pool;
                ~Done() { pool->finished(); }
            } done{this};
            fn();
        });
    }

    // Work not yet started is dropped; running work is waited for.
    void stop();

    bool running_in_this_thread() { return m_pool.get_executor().running_in_this_thread(); }
    std::size_t started_threads() const;

private:
    void admit();
    void finished();

    asio::thread_pool m_pool{0};
    const unsigned m_max;
    mutable std::mutex m_mutex;
    std::size_t m_in_flight = 0;
    bool m_stopped = false;
    std::vector<std::thread> m_threads;
};

namespace detail {

// Finds the blocking pool of an io_context. rt::Runtime registers its own pool;
// any other io_context gets a small pool of its own on first use.
class BlockingService : public asio::execution_context::service {
public:
    inline static asio::execution_context::id id;

    explicit BlockingService(asio::execution_context& ctx);
    BlockingService(asio::execution_context& ctx, BlockingPool& pool);

    BlockingPool& pool() const { return *m_pool; }

private:
    void shutdown() override;

    std::unique_ptr<BlockingPool> m_own;
    BlockingPool* m_pool;
};

BlockingPool& blocking_pool_for(const asio::any_io_executor& ex);

template <typename R>
class BlockingCall {
public:
    template <typename F>
    void run(F& f) {
        std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                value.emplace();
            } else {
                value.emplace(f());
            }
        } catch (...) {
            error = std::current_exception();
        }
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
        m_error = std::move(error);
        m_done = true;
        if (m_waiter) wakeups.add(std::move(m_waiter));
    }

    void enqueue(std::shared_ptr<Waiter> w) {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        if (m_done)
            wakeups.add(std::move(w));
        else
            m_waiter = std::move(w);
    }

    // The awaiter gives up; the function runs on and its result is dropped.
    void cancel(const std::shared_ptr<Waiter>& w) {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        if (m_waiter == w) {
            m_waiter.reset();
            wakeups.add(w, asio::error::operation_aborted);
        }
    }

    R take() {
        std::lock_guard lock(m_mutex);
        // Moved out so that the exception is freed by the thread that catches it.
        if (m_error) std::rethrow_exception(std::exchange(m_error, nullptr));
        if constexpr (!std::is_void_v<R>) return std::move(*m_value);
    }

private:
    std::mutex m_mutex;
    bool m_done = false;
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> m_value;
    std::exception_ptr m_error;
    std::shared_ptr<Waiter> m_waiter;
};

}  // namespace detail

// Runs `f` on `pool` and resumes the caller on its own executor with f's
// result; an exception thrown by `f` is rethrown to the caller. If the caller
// is cancelled meanwhile (timeout, abort) it stops waiting at once while `f`
// runs to its end: `f` must own what it uses.
template <typename F>
auto spawn_blocking(asio::any_io_executor pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "spawn_blocking returns values, not references");
    auto call = std::make_shared<detail::BlockingCall<R>>();
    asio::post(pool, [call, f = std::move(f)]() mutable { call->run(f); });
    co_await detail::park(call, std::make_shared<detail::Waiter>());
    if constexpr (std::is_void_v<R>)
        call->take();
    else
        co_return call->take();
}

// Same, on the blocking pool of the runtime the caller runs on.
template <typename F>
auto spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "spawn_blocking returns values, not references");
    auto ex = co_await asio::this_coro::executor;
    auto call = std::make_shared<detail::BlockingCall<R>>();
    auto work = [call, f = std::move(f)]() mutable { call->run(f); };
    detail::blocking_pool_for(ex).post(std::move(work));
    co_await detail::park(call, std::make_shared<detail::Waiter>());
    if constexpr (std::is_void_v<R>)
        call->take();
    else
        co_return call->take();
}

}  // namespace corvane::rt
