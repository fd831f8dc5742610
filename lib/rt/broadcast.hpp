#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rt/error.hpp"
#include "rt/waiter.hpp"

namespace corvane::rt {

// Many senders, many receivers, bounded: every receiver sees every value sent
// after it subscribed, in order (each gets a copy, so keep T cheap to copy).
//   auto [tx, rx] = rt::Broadcast<Chunk>::channel(256);
// Sending never waits. The channel keeps the last `capacity` values; a
// receiver that falls further behind gets ChannelError lagged with the exact
// number it missed, then continues with the oldest value still kept. Once
// every sender is gone, receivers drain what is kept and then see closed.
//
// Flow control: a receiver that must see everything calls `pace(limit)`;
// `send_paced` then waits (asynchronously) while that receiver has `limit`
// values unread, so it never lags behind senders that use it. Dropping the
// paced receiver releases them; plain `send` never waits for anyone.
template <typename T>
class Broadcast {
    struct RecvWaiter : detail::Waiter {
        explicit RecvWaiter(std::uint64_t first) : next(first) {}
        std::uint64_t next;
    };
    struct SendWaiter : detail::Waiter {};

    // Where a paced receiver stands; kept by the state so senders can see it.
    struct Pace {
        std::uint64_t next;
        std::uint64_t limit;
    };

    struct State {
        explicit State(std::size_t capacity) : ring(capacity), unread(capacity, 0) {}

        std::mutex mutex;
        std::vector<std::optional<T>> ring;  // value number n lives at n % capacity
        // Receivers that have yet to take each kept value; the last one takes it
        // out of the ring, so a value is not held longer than someone needs it.
        std::vector<std::size_t> unread;
        std::uint64_t tail = 0;  // number of the next value to be sent
        std::size_t senders = 1;
        std::size_t receivers = 1;
        detail::WaitList waiters;
        std::list<Pace> paced;
        detail::WaitList send_waiters;

        std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }

        bool room_for_paced() const {
            for (const auto& p : paced)
                if (tail - p.next >= p.limit) return false;
            return true;
        }

        // After a paced receiver moved on: senders wake once it is at most half
        // its limit behind (not at every value) and nobody else holds them.
        void release_senders(const Pace& moved, detail::Wakeups& wakeups) {
            if (send_waiters.empty() || tail - moved.next > moved.limit / 2 || !room_for_paced()) return;
            wakeups.add_all(send_waiters);
        }

        void enqueue(std::shared_ptr<detail::Waiter> w) {
            detail::Wakeups wakeups;
            std::lock_guard lock(mutex);
            if (dynamic_cast<SendWaiter*>(w.get())) {
                if (room_for_paced() || receivers == 0)
                    wakeups.add(std::move(w));
                else
                    send_waiters.push(std::move(w));
                return;
            }
            if (static_cast<RecvWaiter&>(*w).next < tail || senders == 0)
                wakeups.add(std::move(w));
            else
                waiters.push(std::move(w));
        }

        void cancel(const std::shared_ptr<detail::Waiter>& w) {
            detail::Wakeups wakeups;
            std::lock_guard lock(mutex);
            if (waiters.remove(*w) || send_waiters.remove(*w)) wakeups.add(w, asio::error::operation_aborted);
        }
    };

public:
    class Receiver;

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
        ~Sender() { drop(); }

        // Returns how many receivers will see the value; with none it is
        // dropped (not an error: later subscribers start after it anyway).
        std::size_t send(T value) const {
            std::optional<T> evicted;  // destroyed after unlock
            detail::Wakeups wakeups;
            std::lock_guard lock(m_state->mutex);
            return send_locked(value, evicted, wakeups);
        }

        // Like send, once no paced receiver is at its limit. If the caller is
        // cancelled while waiting, the value is dropped.
        asio::awaitable<std::size_t> send_paced(T value) const {
            auto state = m_state;
            for (;;) {
                {
                    std::optional<T> evicted;
                    detail::Wakeups wakeups;
                    std::lock_guard lock(state->mutex);
                    if (state->room_for_paced() || state->receivers == 0)
                        co_return send_locked(value, evicted, wakeups);
                }
                co_await detail::park(state, std::make_shared<SendWaiter>());
                co_await detail::throw_if_cancelled();
            }
        }

        // A new receiver that sees the values sent from now on.
        Receiver subscribe() const {
            std::lock_guard lock(m_state->mutex);
            ++m_state->receivers;
            return Receiver(m_state, m_state->tail);
        }

        std::size_t receiver_count() const {
            std::lock_guard lock(m_state->mutex);
            return m_state->receivers;
        }

    private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) {}

        std::size_t send_locked(T& value, std::optional<T>& evicted, detail::Wakeups& wakeups) const {
            auto& s = *m_state;
            if (s.receivers == 0) return 0;
            const auto at = s.tail % s.ring.size();
            evicted.swap(s.ring[at]);
            s.ring[at].emplace(std::move(value));
            s.unread[at] = s.receivers;
            ++s.tail;
            wakeups.add_all(s.waiters);
            return s.receivers;
        }

        void drop() {
            auto state = std::move(m_state);
            if (!state) return;
            detail::Wakeups wakeups;
            std::lock_guard lock(state->mutex);
            if (--state->senders == 0) wakeups.add_all(state->waiters);
        }

        std::shared_ptr<State> m_state;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&& other) noexcept
            : m_state(std::move(other.m_state)),
              m_next(std::exchange(other.m_next, 0)),
              m_pace(std::exchange(other.m_pace, std::nullopt)) {}
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                drop();
                m_state = std::move(other.m_state);
                m_next = std::exchange(other.m_next, 0);
                m_pace = std::exchange(other.m_pace, std::nullopt);
            }
            return *this;
        }
        ~Receiver() { drop(); }

        // The next value; ChannelError lagged{n} when n values were missed
        // (the next call continues with the oldest kept value); closed once
        // all senders are gone and everything kept was received. If the caller
        // is cancelled, nothing is consumed.
        asio::awaitable<std::expected<T, ChannelError>> recv() {
            auto state = m_state;
            for (;;) {
                auto r = try_recv();
                if (r || r.error().kind() != ChannelErrorKind::empty) co_return r;
                co_await detail::park(state, std::make_shared<RecvWaiter>(m_next));
                co_await detail::throw_if_cancelled();
            }
        }

        // Like recv, with ChannelError empty when nothing new is there yet.
        std::expected<T, ChannelError> try_recv() {
            detail::Wakeups wakeups;
            std::lock_guard lock(m_state->mutex);
            auto& s = *m_state;
            if (m_next < s.oldest()) {
                auto skipped = s.oldest() - m_next;
                m_next = s.oldest();
                if (m_pace) (*m_pace)->next = m_next;
                return std::unexpected(ChannelError::lagged(skipped));
            }
            if (m_next < s.tail) {
                const auto at = m_next++ % s.ring.size();
                std::expected<T, ChannelError> value;
                if (--s.unread[at] == 0) {
                    value = std::move(*s.ring[at]);
                    s.ring[at].reset();
                } else {
                    value = *s.ring[at];
                }
                if (m_pace) {
                    (*m_pace)->next = m_next;
                    s.release_senders(**m_pace, wakeups);
                }
                return value;
            }
            return std::unexpected(s.senders == 0 ? ChannelError::closed() : ChannelError::empty());
        }

        // Senders that use send_paced wait while this receiver has `limit`
        // values unread (at least 1, at most the capacity, so it never lags
        // behind them), until it is dropped.
        void pace(std::size_t limit) {
            detail::Wakeups wakeups;
            std::lock_guard lock(m_state->mutex);
            auto& s = *m_state;
            const std::uint64_t bounded = std::clamp<std::size_t>(limit, 1, s.ring.size());
            if (!m_pace) m_pace = s.paced.insert(s.paced.end(), Pace{m_next, bounded});
            (*m_pace)->limit = bounded;
            s.release_senders(**m_pace, wakeups);
        }

        // A new receiver that starts after the last value sent so far.
        Receiver resubscribe() const {
            std::lock_guard lock(m_state->mutex);
            ++m_state->receivers;
            return Receiver(m_state, m_state->tail);
        }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<State> state, std::uint64_t next)
            : m_state(std::move(state)), m_next(next) {}

        void drop() {
            auto state = std::move(m_state);
            if (!state) return;
            detail::Wakeups wakeups;
            std::lock_guard lock(state->mutex);
            --state->receivers;
            if (auto pace = std::exchange(m_pace, std::nullopt)) {
                state->paced.erase(*pace);
                if (state->room_for_paced() || state->receivers == 0) wakeups.add_all(state->send_waiters);
            }
        }

        std::shared_ptr<State> m_state;
        std::uint64_t m_next = 0;
        std::optional<typename std::list<Pace>::iterator> m_pace;
    };

    // `capacity` of at least 1.
    static std::pair<Sender, Receiver> channel(std::size_t capacity) {
        auto state = std::make_shared<State>(capacity == 0 ? 1 : capacity);
        return {Sender(state), Receiver(state, 0)};
    }
};

}  // namespace corvane::rt
