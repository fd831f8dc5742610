#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/error.hpp"
#include "rt/waiter.hpp"

namespace corvane::rt {

// A single value from one sender to one receiver.
//   auto [tx, rx] = rt::Oneshot<int>::channel();
// The receiver sees ChannelError closed when the sender is dropped without
// sending; `send` fails, handing the value back, when the receiver is gone.
template <typename T>
class Oneshot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool sender_alive = true;
        bool receiver_alive = true;
        bool taken = false;
        std::shared_ptr<detail::Waiter> waiter;

        void enqueue(std::shared_ptr<detail::Waiter> w) {
            detail::Wakeups wakeups;
            std::lock_guard lock(mutex);
            if (value || !sender_alive)
                wakeups.add(std::move(w));
            else
                waiter = std::move(w);
        }

        void cancel(const std::shared_ptr<detail::Waiter>& w) {
            detail::Wakeups wakeups;
            std::lock_guard lock(mutex);
            if (waiter == w) {
                waiter.reset();
                wakeups.add(w, asio::error::operation_aborted);
            }
        }

        // Under the lock.
        std::expected<T, ChannelError> try_take() {
            if (value) {
                taken = true;
                return std::exchange(value, std::nullopt).value();
            }
            if (!sender_alive || taken) return std::unexpected(ChannelError::closed());
            return std::unexpected(ChannelError::empty());
        }
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                drop();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        ~Sender() { drop(); }

        // Delivers the value and spends the sender.
        std::expected<void, SendError<T>> send(T value) {
            auto state = std::move(m_state);
            if (!state) return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
            detail::Wakeups wakeups;
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            if (!state->receiver_alive)
                return std::unexpected(SendError<T>{ChannelError::closed(), std::move(value)});
            state->value.emplace(std::move(value));
            if (state->waiter) wakeups.add(std::move(state->waiter));
            return {};
        }

        // True when the receiver is gone or closed: a send would fail.
        bool is_closed() const {
            if (!m_state) return true;
            std::lock_guard lock(m_state->mutex);
            return !m_state->receiver_alive;
        }

    private:
        friend class Oneshot;
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) {}

        void drop() {
            auto state = std::move(m_state);
            if (!state) return;
            detail::Wakeups wakeups;
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
            if (state->waiter) wakeups.add(std::move(state->waiter));
        }

        std::shared_ptr<State> m_state;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                close();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        ~Receiver() { close(); }

        // The value, or ChannelError closed when the sender went away without
        // sending (or the value was already received). If the caller is
        // cancelled the value, if any, stays for a later recv.
        asio::awaitable<std::expected<T, ChannelError>> recv() {
            auto state = m_state;
            if (!state) co_return std::unexpected(ChannelError::closed());
            for (;;) {
                {
                    std::lock_guard lock(state->mutex);
                    auto r = state->try_take();
                    if (r || r.error().kind() != ChannelErrorKind::empty) co_return r;
                }
                co_await detail::park(state, std::make_shared<detail::Waiter>());
                co_await detail::throw_if_cancelled();
            }
        }

        // ChannelError empty while nothing was sent yet.
        std::expected<T, ChannelError> try_recv() {
            if (!m_state) return std::unexpected(ChannelError::closed());
            std::lock_guard lock(m_state->mutex);
            return m_state->try_take();
        }

        // Refuses the value from now on: the sender's `send` fails.
        void close() {
            auto state = std::move(m_state);
            if (!state) return;
            std::optional<T> dropped;
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            dropped.swap(state->value);
        }

    private:
        friend class Oneshot;
        explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {}

        std::shared_ptr<State> m_state;
    };

    static std::pair<Sender, Receiver> channel() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace corvane::rt
