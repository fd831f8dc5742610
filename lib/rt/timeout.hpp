#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/error.hpp"
#include "rt/waiter.hpp"

namespace corvane::rt {

namespace detail {

// The operation runs as a child coroutine racing a steady_timer, both on one
// strand, so the timer's cancellation never runs beside the child. (Asio
// 1.22's `||` emits cancellation from whichever thread finished first, which
// is unsafe on a multi-thread io_context, and with wait_for_one_success turns
// a fast failure into a wait for the deadline.)
template <typename T>
class TimeoutState : public std::enable_shared_from_this<TimeoutState<T>> {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    explicit TimeoutState(const asio::any_io_executor& ex)
        : m_strand(asio::make_strand(ex)), m_timer(m_strand) {}

    void start(std::chrono::steady_clock::time_point deadline, asio::awaitable<T> op) {
        asio::post(m_strand, [self = this->shared_from_this(), deadline, op = std::move(op)]() mutable {
            self->m_timer.expires_at(deadline);
            self->m_timer.async_wait([self](std::error_code ec) { self->on_timer(ec); });
            asio::co_spawn(self->m_strand, run_child(std::move(op), self),
                           asio::bind_cancellation_slot(self->m_signal.slot(), [self](std::exception_ptr e) {
                               self->on_child_end(e);
                           }));
        });
    }

    void store(Value value) {
        std::lock_guard lock(m_mutex);
        m_value.emplace(std::move(value));
    }

    void enqueue(std::shared_ptr<Waiter> w) {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        if (m_done)
            wakeups.add(std::move(w));
        else
            m_waiter = std::move(w);
    }

    // The caller was cancelled: pass it on to the operation and keep the caller
    // parked until the operation has unwound, since it may use the caller's
    // objects.
    void cancel(const std::shared_ptr<Waiter>&) {
        asio::post(m_strand, [self = this->shared_from_this()] {
            {
                std::lock_guard lock(self->m_mutex);
                self->m_outer_cancelled = true;
            }
            if (!self->m_child_ended) self->m_signal.emit(asio::cancellation_type::all);
        });
    }

    std::expected<T, Elapsed> result() {
        std::lock_guard lock(m_mutex);
        if (m_value) {
            if constexpr (std::is_void_v<T>)
                return {};
            else
                return std::move(*m_value);
        }
        if (m_elapsed) return std::unexpected(Elapsed{});
        if (m_outer_cancelled || !m_exception) throw std::system_error(asio::error::operation_aborted);
        std::rethrow_exception(std::exchange(m_exception, nullptr));
    }

private:
    // The operation's exception is caught here, on the strand, rather than
    // passed through co_spawn (see run_task in task.hpp).
    static asio::awaitable<void> run_child(asio::awaitable<T> op, std::shared_ptr<TimeoutState> self) {
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(op);
                asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() == asio::cancellation_type::none) self->store(std::monostate{});
            } else {
                T value = co_await std::move(op);
                // A result that arrives after cancellation reached the operation
                // (e.g. an error code under as_tuple) is the cancellation's, not a
                // completion.
                asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() == asio::cancellation_type::none) self->store(std::move(value));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            std::lock_guard lock(self->m_mutex);
            self->m_exception = std::move(failure);
        }
    }

    // Strand only.
    void on_timer(std::error_code ec) {
        if (ec || m_child_ended) return;
        {
            std::lock_guard lock(m_mutex);
            m_elapsed = true;
        }
        m_signal.emit(asio::cancellation_type::all);
    }

    // Strand only.
    void on_child_end(std::exception_ptr e) {
        m_child_ended = true;
        m_timer.cancel();
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        m_done = true;
        if (e && !m_exception) m_exception = std::move(e);
        if (m_waiter) wakeups.add(std::move(m_waiter));
    }

    asio::strand<asio::any_io_executor> m_strand;
    // Strand only.
    asio::steady_timer m_timer;
    asio::cancellation_signal m_signal;
    bool m_child_ended = false;

    std::mutex m_mutex;
    bool m_done = false;
    bool m_elapsed = false;
    bool m_outer_cancelled = false;
    std::optional<Value> m_value;
    std::exception_ptr m_exception;
    std::shared_ptr<Waiter> m_waiter;
};

}  // namespace detail

// Runs `op` until it completes or `deadline` passes, whichever is first. On
// the deadline `op` is cancelled and, once it has unwound, Elapsed is
// returned. A value `op` produced before the cancellation reached it wins over
// the deadline. An exception `op` throws on its own is rethrown. When the
// caller itself is cancelled, `op` is cancelled and the caller gets asio's
// operation_aborted after `op` has unwound.
template <typename T>
asio::awaitable<std::expected<T, Elapsed>> timeout_at(std::chrono::steady_clock::time_point deadline,
                                                      asio::awaitable<T> op) {
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<detail::TimeoutState<T>>(ex);
    state->start(deadline, std::move(op));
    co_await detail::park(state, std::make_shared<detail::Waiter>());
    co_return state->result();
}

// The deadline is taken when `timeout` is called.
template <typename T, typename Rep, typename Period>
asio::awaitable<std::expected<T, Elapsed>> timeout(std::chrono::duration<Rep, Period> d,
                                                   asio::awaitable<T> op) {
    return timeout_at(
        std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(d),
        std::move(op));
}

}  // namespace corvane::rt
