#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "rt/waiter.hpp"

namespace corvane::rt {

namespace detail {
class RwLockState;
}

class [[nodiscard]] ReadGuard {
public:
    ReadGuard() = default;
    explicit ReadGuard(std::shared_ptr<detail::RwLockState> state) : m_state(std::move(state)) {}
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }

    explicit operator bool() const { return m_state != nullptr; }
    void unlock();

private:
    std::shared_ptr<detail::RwLockState> m_state;
};

class [[nodiscard]] WriteGuard {
public:
    WriteGuard() = default;
    explicit WriteGuard(std::shared_ptr<detail::RwLockState> state) : m_state(std::move(state)) {}
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }

    explicit operator bool() const { return m_state != nullptr; }
    void unlock();

private:
    std::shared_ptr<detail::RwLockState> m_state;
};

// Awaitable read-write lock, fair: requests are served in arrival order, so a
// waiting writer is not starved by a stream of readers (readers that arrive
// after it wait behind it), and consecutive waiting readers are let in
// together. `try_read` / `try_write` never wait and never jump the queue. A
// cancelled waiter leaves the queue; the requests behind it are re-examined so
// no wake-up is lost. Guards may outlive the RwLock.
class RwLock {
public:
    RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    // Throw asio's operation_aborted only when the awaiting coroutine is cancelled.
    asio::awaitable<ReadGuard> read();
    asio::awaitable<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();

private:
    std::shared_ptr<detail::RwLockState> m_state;
};

}  // namespace corvane::rt
