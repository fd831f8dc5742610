#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <concepts>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "rt/error.hpp"
#include "rt/waiter.hpp"

namespace corvane::rt {

template <typename T>
class Task;

namespace detail {

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
class TaskState : public std::enable_shared_from_this<TaskState<T>> {
public:
    explicit TaskState(asio::strand<asio::any_io_executor> strand) : m_strand(std::move(strand)) {}

    const asio::strand<asio::any_io_executor>& strand() const { return m_strand; }
    asio::cancellation_slot slot() { return m_signal.slot(); }

    void store(Stored<T> value) {
        std::lock_guard lock(m_mutex);
        m_value.emplace(std::move(value));
    }

    void fail(std::exception_ptr e) {
        std::lock_guard lock(m_mutex);
        m_exception = std::move(e);
    }

    // Runs on the strand, as the coroutine's completion handler.
    void finish(std::exception_ptr e) {
        m_ended = true;
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        m_finished = true;
        if (e && !m_exception) m_exception = std::move(e);
        wakeups.add_all(m_joiners);
    }

    void abort() {
        {
            std::lock_guard lock(m_mutex);
            if (m_finished) return;
            m_abort_requested = true;
        }
        // The signal reaches into the coroutine's pending operation, so it is
        // emitted on the strand the coroutine runs on, never beside it.
        asio::post(m_strand, [self = this->shared_from_this()] {
            if (!self->m_ended) self->m_signal.emit(asio::cancellation_type::all);
        });
    }

    bool is_finished() const {
        std::lock_guard lock(m_mutex);
        return m_finished;
    }

    std::expected<T, JoinError> take() {
        std::lock_guard lock(m_mutex);
        if (m_taken) return std::unexpected(JoinError{JoinError::Kind::taken, nullptr});
        m_taken = true;
        if (m_value) {
            if constexpr (std::is_void_v<T>) {
                return {};
            } else {
                T value = std::move(*m_value);
                m_value.reset();
                return value;
            }
        }
        // Moved, not copied: the joiner becomes the exception's only owner, so it
        // is freed on the thread that reads it.
        auto e = std::exchange(m_exception, nullptr);
        if (m_abort_requested || !e) return std::unexpected(JoinError{JoinError::Kind::aborted, nullptr});
        return std::unexpected(JoinError{JoinError::Kind::failed, std::move(e)});
    }

    void enqueue(std::shared_ptr<Waiter> w) {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        if (m_finished)
            wakeups.add(std::move(w));
        else
            m_joiners.push(std::move(w));
    }

    void cancel(const std::shared_ptr<Waiter>& w) {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        if (m_joiners.remove(*w)) wakeups.add(w, asio::error::operation_aborted);
    }

private:
    asio::strand<asio::any_io_executor> m_strand;
    // Strand only.
    asio::cancellation_signal m_signal;
    bool m_ended = false;

    mutable std::mutex m_mutex;
    bool m_finished = false;
    bool m_abort_requested = false;
    bool m_taken = false;
    std::optional<Stored<T>> m_value;
    std::exception_ptr m_exception;
    WaitList m_joiners;
};

// Catches the body's exception on the coroutine's own strand instead of
// letting co_spawn pass it on, so that no copy of it is released later on
// another thread while the joiner reads it.
template <typename T>
asio::awaitable<void> run_task(asio::awaitable<T> body, std::shared_ptr<TaskState<T>> state) {
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            state->store(std::monostate{});
        } else {
            T value = co_await std::move(body);
            state->store(std::move(value));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) state->fail(std::move(failure));
}

template <typename F>
auto call_owned(F f) -> std::invoke_result_t<F&> {
    if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>) {
        co_await f();
    } else {
        co_return co_await f();
    }
}

// The executor under any strands: a task spawned from inside another task
// (`co_await this_coro::executor` is its strand) must not be serialised with it.
// Asio 1.22's any_executor::target<T>() does not check the type: compare first.
inline asio::any_io_executor unstranded(asio::any_io_executor ex) {
    using AnyStrand = asio::strand<asio::any_io_executor>;
    using IoStrand = asio::strand<asio::io_context::executor_type>;
    while (ex.target_type() == typeid(AnyStrand)) {
        asio::any_io_executor inner = ex.target<AnyStrand>()->get_inner_executor();
        ex = std::move(inner);
    }
    if (ex.target_type() == typeid(IoStrand)) return ex.target<IoStrand>()->get_inner_executor();
    return ex;
}

template <typename T>
struct is_awaitable : std::false_type {};
template <typename T, typename E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};

}  // namespace detail

// A handle to a spawned coroutine. Dropping it detaches the coroutine, which
// keeps running to its end; `abort` cancels it explicitly. Move-only.
template <typename T>
class Task {
public:
    Task() = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    explicit operator bool() const { return m_state != nullptr; }

    // Waits for the coroutine to end and takes its result: the value, or
    // JoinError aborted / failed (what it threw). The result is taken once;
    // a later join gives JoinError taken. A join cancelled by its own caller
    // (e.g. a timeout around it) leaves the task running and joinable.
    asio::awaitable<std::expected<T, JoinError>> join() {
        auto state = m_state;
        if (!state) co_return std::unexpected(JoinError{JoinError::Kind::taken, nullptr});
        co_await detail::park(state, std::make_shared<detail::Waiter>());
        co_return state->take();
    }

    // Cancels the coroutine at its current or next wait (asio cancellation,
    // terminal). Harmless when the task has already ended. Thread-safe.
    void abort() const {
        if (m_state) m_state->abort();
    }

    bool is_finished() const { return m_state && m_state->is_finished(); }

private:
    template <typename U>
    friend Task<U> spawn(const asio::any_io_executor&, asio::awaitable<U>);

    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::TaskState<T>> m_state;
};

// Starts `body` on its own strand over `ex` (so the coroutine never runs on two
// threads at once and cancellation can be delivered safely) and returns at
// once. If `ex` is a strand, the new strand goes over what is beneath it, so
// tasks spawned from tasks run in parallel.
template <typename T>
Task<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>(asio::make_strand(detail::unstranded(ex)));
    asio::co_spawn(
        state->strand(), detail::run_task(std::move(body), state),
        asio::bind_cancellation_slot(state->slot(), [state](std::exception_ptr e) { state->finish(e); }));
    return Task<T>(std::move(state));
}

// Same, for a callable returning the awaitable; the callable (and so a
// lambda's captures) lives as long as the coroutine.
template <typename F>
requires std::invocable<F&> && detail::is_awaitable<std::invoke_result_t<F&>>::value auto spawn(
    const asio::any_io_executor& ex, F f) {
    return spawn(ex, detail::call_owned(std::move(f)));
}

// Runs `body` on `ex` and blocks the calling thread until it ends. For code
// outside the runtime (start-up, tests); never call it from a thread that runs
// `ex`, which would wait for itself.
template <typename T>
std::expected<T, JoinError> block_on(const asio::any_io_executor& ex, asio::awaitable<T> body) {
    std::promise<std::expected<T, JoinError>> promise;
    auto result = promise.get_future();
    spawn(ex, [](Task<T> task, std::promise<std::expected<T, JoinError>> p) -> asio::awaitable<void> {
        auto joined = co_await task.join();
        p.set_value(std::move(joined));
    }(spawn(ex, std::move(body)), std::move(promise)));
    try {
        return result.get();
    } catch (const std::future_error&) {
        // The executor was torn down before the coroutine ended.
        return std::unexpected(JoinError{JoinError::Kind::aborted, nullptr});
    }
}

}  // namespace corvane::rt
