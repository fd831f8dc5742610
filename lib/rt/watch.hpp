#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/error.hpp"
#include "rt/waiter.hpp"

namespace corvane::rt {

// One current value, many readers.
//   auto [tx, rx] = rt::Watch<bool>::channel(false);
// Each receiver remembers which version it has seen; `changed` waits for a
// newer one. Reads (`borrow`, `read`) never wait and do not mark anything as
// seen. The channel counts as closed for receivers once every sender is gone.
template <typename T>
class Watch {
    struct ChangeWaiter : detail::Waiter {
        explicit ChangeWaiter(std::uint64_t seen_version) : seen(seen_version) {}
        std::uint64_t seen;
    };

    struct State {
        explicit State(T initial) : value(std::move(initial)) {}

        mutable std::mutex mutex;
        T value;
        std::uint64_t version = 0;
        std::size_t senders = 1;
        std::size_t receivers = 1;
        detail::WaitList waiters;

        void enqueue(std::shared_ptr<detail::Waiter> w) {
            detail::Wakeups wakeups;
            std::lock_guard lock(mutex);
            if (static_cast<ChangeWaiter&>(*w).seen != version || senders == 0)
                wakeups.add(std::move(w));
            else
                waiters.push(std::move(w));
        }

        void cancel(const std::shared_ptr<detail::Waiter>& w) {
            detail::Wakeups wakeups;
            std::lock_guard lock(mutex);
            if (waiters.remove(*w)) wakeups.add(w, asio::error::operation_aborted);
        }
    };

public:
    class Receiver {
    public:
        Receiver() = default;
        Receiver(const Receiver& other) : m_state(other.m_state), m_seen(other.m_seen) {
            if (m_state) {
                std::lock_guard lock(m_state->mutex);
                ++m_state->receivers;
            }
        }
        Receiver(Receiver&& other) noexcept
            : m_state(std::move(other.m_state)), m_seen(std::exchange(other.m_seen, 0)) {}
        Receiver& operator=(Receiver other) noexcept {
            std::swap(m_state, other.m_state);
            std::swap(m_seen, other.m_seen);
            return *this;
        }
        ~Receiver() {
            if (!m_state) return;
            std::lock_guard lock(m_state->mutex);
            --m_state->receivers;
        }

        // A copy of the current value; does not mark it as seen.
        T borrow() const {
            std::lock_guard lock(m_state->mutex);
            return m_state->value;
        }

        // Calls f(const T&) under the channel's lock (keep it short; do not
        // touch this channel from f); does not mark the value as seen.
        template <typename F>
        decltype(auto) read(F&& f) const {
            std::lock_guard lock(m_state->mutex);
            return std::forward<F>(f)(std::as_const(m_state->value));
        }

        // A copy of the current value, which now counts as seen.
        T borrow_and_update() {
            std::lock_guard lock(m_state->mutex);
            m_seen = m_state->version;
            return m_state->value;
        }

        // Whether a value newer than the one seen is there; closed when every
        // sender is gone.
        std::expected<bool, ChannelError> has_changed() const {
            std::lock_guard lock(m_state->mutex);
            if (m_state->senders == 0) return std::unexpected(ChannelError::closed());
            return m_seen != m_state->version;
        }

        // Waits until a newer value than the one seen is there and marks it as
        // seen; closed when every sender is gone and nothing newer is left.
        // If the caller is cancelled, the change stays unseen.
        asio::awaitable<std::expected<void, ChannelError>> changed() {
            auto state = m_state;
            for (;;) {
                {
                    std::lock_guard lock(state->mutex);
                    if (m_seen != state->version) {
                        m_seen = state->version;
                        co_return std::expected<void, ChannelError>{};
                    }
                    if (state->senders == 0) co_return std::unexpected(ChannelError::closed());
                }
                co_await detail::park(state, std::make_shared<ChangeWaiter>(m_seen));
                co_await detail::throw_if_cancelled();
            }
        }

    private:
        friend class Watch;
        Receiver(std::shared_ptr<State> state, std::uint64_t seen)
            : m_state(std::move(state)), m_seen(seen) {}

        std::shared_ptr<State> m_state;
        std::uint64_t m_seen = 0;
    };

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
            if (--state->senders == 0) wakeups.add_all(state->waiters);
        }

        // Replaces the value (even with no receiver) and wakes every `changed`.
        void send(T value) const {
            send_modify([&value](T& current) { current = std::move(value); });
        }

        // Changes the value in place under the channel's lock.
        template <typename F>
        void send_modify(F&& f) const {
            detail::Wakeups wakeups;
            std::lock_guard lock(m_state->mutex);
            std::forward<F>(f)(m_state->value);
            ++m_state->version;
            wakeups.add_all(m_state->waiters);
        }

        T borrow() const {
            std::lock_guard lock(m_state->mutex);
            return m_state->value;
        }

        // A new receiver for which the current value counts as seen.
        Receiver subscribe() const {
            std::lock_guard lock(m_state->mutex);
            ++m_state->receivers;
            return Receiver(m_state, m_state->version);
        }

        std::size_t receiver_count() const {
            std::lock_guard lock(m_state->mutex);
            return m_state->receivers;
        }

    private:
        friend class Watch;
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) {}

        std::shared_ptr<State> m_state;
    };

    // The initial value counts as seen by the first receiver.
    static std::pair<Sender, Receiver> channel(T initial) {
        auto state = std::make_shared<State>(std::move(initial));
        return {Sender(state), Receiver(state, 0)};
    }
};

}  // namespace corvane::rt
