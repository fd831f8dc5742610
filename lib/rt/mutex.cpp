/*
 * Implements an awaitable lock as a flag and a queue of waiters, both guarded by a std::mutex held
 * only for brief bookkeeping. Locking tries the flag first and otherwise parks a waiter on the
 * shared state. The resulting guard co-owns that state and gives the lock back when it is
 * unlocked.
 */
#include "rt/mutex.hpp"

#include <mutex>

namespace corvane::rt {

namespace detail {

class MutexState : public std::enable_shared_from_this<MutexState> {
public:
    bool try_lock() {
        std::lock_guard lock(m_mutex);
        // No queue check is needed: waiters are queued only while m_locked is true, and unlock
        // leaves it true when handing over.
        if (m_locked) return false;
        m_locked = true;
        return true;
    }

    void unlock() {
        // Declared before the lock guard, so it is destroyed only after m_mutex is released.
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        // Ownership passes to the first waiter directly, so nobody can barge in.
        if (m_waiters.empty())
            m_locked = false;
        else
            wakeups.add(m_waiters.pop());
    }

    bool is_locked() const {
        std::lock_guard lock(m_mutex);
        return m_locked;
    }

    void enqueue(std::shared_ptr<Waiter> w) {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        // The owner may have unlocked since the caller's failed try_lock; queuing now would leave
        // nobody to wake this waiter.
        if (!m_locked) {
            m_locked = true;
            wakeups.add(std::move(w));
        } else {
            m_waiters.push(std::move(w));
        }
    }

    void cancel(const std::shared_ptr<Waiter>& w) {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        if (m_waiters.remove(*w)) wakeups.add(w, asio::error::operation_aborted);
    }

private:
    mutable std::mutex m_mutex;
    bool m_locked = false;
    WaitList m_waiters;
};

}  // namespace detail

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void MutexGuard::unlock() {
    // Moving the pointer out first empties the guard, so a second unlock or the destructor does
    // nothing.
    if (auto state = std::move(m_state)) state->unlock();
}

Mutex::Mutex() : m_state(std::make_shared<detail::MutexState>()) {
}

asio::awaitable<MutexGuard> Mutex::lock() {
    auto state = m_state;
    if (state->try_lock()) co_return MutexGuard(state);
    // A wake-up without error means the unlocking side already made us the owner.
    co_await detail::park(state, std::make_shared<detail::Waiter>());
    co_return MutexGuard(state);
}

std::optional<MutexGuard> Mutex::try_lock() {
    if (m_state->try_lock()) return MutexGuard(m_state);
    return std::nullopt;
}

bool Mutex::is_locked() const {
    return m_state->is_locked();
}

}  // namespace corvane::rt
