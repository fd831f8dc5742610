#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/error.hpp"
#include "rt/waiter.hpp"

namespace corvane::rt {

// Many senders, one receiver, bounded queue.
//   auto [tx, rx] = rt::Mpsc<Cmd>::channel(256);
// Senders wait for room in arrival order. The receiver sees ChannelError
// closed once every sender is gone and the queue is drained; senders see
// closed (and get their value back) once the receiver is gone or has called
// `close`. Values already queued when the receiver closes stay receivable.
//
// Written over the rt waiters rather than asio's concurrent_channel: in Asio
// 1.22 closing that channel discards buffered values and leaves senders that
// wait for room parked forever.
template <typename T>
class Mpsc {
    struct ChannelWaiter : detail::Waiter {
        ChannelWaiter() = default;
        explicit ChannelWaiter(T v) : sender(true), value(std::move(v)) {}
        bool sender = false;
        std::optional<T> value;  // a sender's value until it is queued
        bool delivered = false;
    };

    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}

        std::mutex mutex;
        std::size_t capacity;
        std::deque<T> queue;
        std::size_t senders = 1;
        bool closed = false;  // receiver gone or closed
        detail::WaitList blocked_senders;
        std::shared_ptr<detail::Waiter> receiver;

        // Under the lock: moves the first waiting sender's value into the queue.
        void admit(detail::Wakeups& wakeups) {
            if (blocked_senders.empty() || queue.size() >= capacity) return;
            auto w = blocked_senders.pop();
            auto& sw = static_cast<ChannelWaiter&>(*w);
            queue.push_back(std::move(*sw.value));
            sw.value.reset();
            sw.delivered = true;
            wakeups.add(std::move(w));
        }

        void wake_receiver(detail::Wakeups& wakeups) {
            if (receiver) wakeups.add(std::exchange(receiver, nullptr));
        }

        void enqueue(std::shared_ptr<detail::Waiter> w) {
            detail::Wakeups wakeups;
            std::lock_guard lock(mutex);
            if (!static_cast<ChannelWaiter&>(*w).sender) {
                if (!queue.empty() || senders == 0 || closed)
                    wakeups.add(std::move(w));
                else
                    receiver = std::move(w);
                return;
            }
            if (closed) {
                wakeups.add(std::move(w));
                return;
            }
            blocked_senders.push(std::move(w));
            admit(wakeups);
            if (!queue.empty()) wake_receiver(wakeups);
        }

        void cancel(const std::shared_ptr<detail::Waiter>& w) {
            detail::Wakeups wakeups;
            std::lock_guard lock(mutex);
            if (receiver == w) {
                receiver.reset();
                wakeups.add(w, asio::error::operation_aborted);
            } else if (blocked_senders.remove(*w)) {
                wakeups.add(w, asio::error::operation_aborted);
            }
        }
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : m_state(other.m_state) {
            if (m_state) {
                std::lock_guard lock(m_state->mutex);
                ++m_state->senders;
            }
        }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(m_state, other.m_state);
            return *this;
        }
        ~Sender() {
            auto state = std::move(m_state);
            if (!state) return;
            detail::Wakeups wakeups;
            std::lock_guard lock(state->mutex);
            if (--state->senders == 0) state->wake_receiver(wakeups);
        }

        // Waits for room. Fails with closed, handing the value back, when the
        // receiver is gone. A send cancelled while waiting drops its value.
        asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
            auto state = m_state;
            {
                detail::Wakeups wakeups;
                std::lock_guard lock(state->mutex);
                if (state->closed)
                    co_return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
                if (state->blocked_senders.empty() && state->queue.size() < state->capacity) {
                    state->queue.push_back(std::move(value));
                    state->wake_receiver(wakeups);
                    co_return std::expected<void, SendError<T>>{};
                }
            }
            auto w = std::make_shared<ChannelWaiter>(std::move(value));
            co_await detail::park(state, w);
            if (w->delivered) co_return std::expected<void, SendError<T>>{};
            co_return std::unexpected(SendError<T>{ChannelError::closed(), std::move(*w->value)});
        }

        // Never waits: full or closed hand the value back.
        std::expected<void, SendError<T>> try_send(T value) const {
            detail::Wakeups wakeups;
            std::lock_guard lock(m_state->mutex);
            if (m_state->closed)
                return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
            if (!m_state->blocked_senders.empty() || m_state->queue.size() >= m_state->capacity)
                return std::unexpected(SendError<T>{ChannelError::full(), std::move(value)});
            m_state->queue.push_back(std::move(value));
            m_state->wake_receiver(wakeups);
            return {};
        }

        // True once the receiver is gone or closed.
        bool is_closed() const {
            std::lock_guard lock(m_state->mutex);
            return m_state->closed;
        }

    private:
        friend class Mpsc;
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) {}

        std::shared_ptr<State> m_state;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                drop();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        ~Receiver() { drop(); }

        // The next value, or closed once every sender is gone (or `close` was
        // called) and the queue is drained. If the caller is cancelled,
        // nothing is consumed.
        asio::awaitable<std::expected<T, ChannelError>> recv() {
            auto state = m_state;
            for (;;) {
                auto r = try_recv();
                if (r || r.error().kind() != ChannelErrorKind::empty) co_return r;
                co_await detail::park(state, std::make_shared<ChannelWaiter>());
                co_await detail::throw_if_cancelled();
            }
        }

        std::expected<T, ChannelError> try_recv() {
            detail::Wakeups wakeups;
            std::lock_guard lock(m_state->mutex);
            auto& s = *m_state;
            if (!s.queue.empty()) {
                T value = std::move(s.queue.front());
                s.queue.pop_front();
                s.admit(wakeups);
                return value;
            }
            if (s.senders == 0 || s.closed) return std::unexpected(ChannelError::closed());
            return std::unexpected(ChannelError::empty());
        }

        // Refuses further values; waiting and later senders fail with closed.
        // What is already queued can still be received.
        void close() {
            detail::Wakeups wakeups;
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
            wakeups.add_all(m_state->blocked_senders);
        }

    private:
        friend class Mpsc;
        explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {}

        void drop() {
            auto state = std::move(m_state);
            if (!state) return;
            std::deque<T> dropped;  // destroyed after unlock
            detail::Wakeups wakeups;
            std::lock_guard lock(state->mutex);
            state->closed = true;
            wakeups.add_all(state->blocked_senders);
            dropped.swap(state->queue);
        }

        std::shared_ptr<State> m_state;
    };

    // `capacity` of at least 1.
    static std::pair<Sender, Receiver> channel(std::size_t capacity) {
        auto state = std::make_shared<State>(capacity == 0 ? 1 : capacity);
        return {Sender(state), Receiver(state)};
    }

    // `send` and `try_send` never wait or report full.
    static std::pair<Sender, Receiver> unbounded_channel() {
        return channel(std::numeric_limits<std::size_t>::max());
    }
};

}  // namespace corvane::rt
