#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "rt/waiter.hpp"

namespace corvane::rt {

namespace detail {
class MutexState;
}

// Releases the lock when destroyed. Movable; an empty guard holds nothing.
class [[nodiscard]] MutexGuard {
public:
    MutexGuard() = default;
    explicit MutexGuard(std::shared_ptr<detail::MutexState> state) : m_state(std::move(state)) {}
    MutexGuard(MutexGuard&& other) noexcept = default;
    MutexGuard& operator=(MutexGuard&& other) noexcept;
    ~MutexGuard() { unlock(); }

    explicit operator bool() const { return m_state != nullptr; }
    void unlock();

private:
    std::shared_ptr<detail::MutexState> m_state;
};

// Awaitable mutual exclusion, fair: waiters get the lock in the order they
// asked, and `try_lock` never jumps the queue. Unlocking hands the lock
// straight to the first waiter. A waiter whose coroutine is cancelled (for
// example by `timeout` or `Task::abort`) leaves the queue without taking the
// lock. Guards may outlive the Mutex.
class Mutex {
public:
    Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Throws asio's operation_aborted only when the awaiting coroutine is
    // cancelled; `timeout` and `Task` turn that into Elapsed / aborted.
    asio::awaitable<MutexGuard> lock();
    std::optional<MutexGuard> try_lock();
    bool is_locked() const;

private:
    std::shared_ptr<detail::MutexState> m_state;
};

}  // namespace corvane::rt
