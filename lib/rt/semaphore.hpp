#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "rt/waiter.hpp"

namespace corvane::rt {

namespace detail {
class SemaphoreState;
}

// Permits taken from a Semaphore; they go back when this is destroyed.
// Movable, and may outlive the Semaphore (it travels with the work it allows).
class [[nodiscard]] SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
        : m_state(std::move(state)), m_count(count) {}
    SemaphorePermit(SemaphorePermit&& other) noexcept
        : m_state(std::move(other.m_state)), m_count(std::exchange(other.m_count, 0)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    ~SemaphorePermit() { release(); }

    explicit operator bool() const { return m_state != nullptr; }
    std::size_t count() const { return m_count; }
    void release();

private:
    std::shared_ptr<detail::SemaphoreState> m_state;
    std::size_t m_count = 0;
};

// Awaitable counting semaphore, fair: requests are served in arrival order; a
// request for several permits at the head holds back smaller ones behind it,
// and `try_acquire` never jumps the queue. A cancelled request leaves the
// queue and the requests behind it are re-examined.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Throws asio's operation_aborted only when the awaiting coroutine is cancelled.
    asio::awaitable<SemaphorePermit> acquire(std::size_t n = 1);
    std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
    void add_permits(std::size_t n);
    std::size_t available_permits() const;

private:
    std::shared_ptr<detail::SemaphoreState> m_state;
};

}  // namespace corvane::rt
