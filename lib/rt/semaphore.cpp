/*
 * Implements an awaitable counting semaphore as a number of free permits and a queue of requests,
 * each wanting its own amount. A request takes permits directly if nobody is queued and enough are
 * free; otherwise it parks. Returned permits go back into the count, and the grant step then
 * serves the queue strictly from its head. The permit object remembers how many it holds and
 * returns them together.
 */
#include "rt/semaphore.hpp"

#include <mutex>

namespace corvane::rt {

namespace detail {

struct SemaphoreWaiter : Waiter {
    explicit SemaphoreWaiter(std::size_t n) : wanted(n) {}
    std::size_t wanted;
};

class SemaphoreState {
public:
    explicit SemaphoreState(std::size_t permits) : m_available(permits) {}

    bool try_acquire(std::size_t n) {
        std::lock_guard lock(m_mutex);
        // Even a request for zero permits is refused while others are queued.
        if (!m_waiters.empty() || m_available < n) return false;
        m_available -= n;
        return true;
    }

    void release(std::size_t n) {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        m_available += n;
        grant(wakeups);
    }

    std::size_t available() const {
        std::lock_guard lock(m_mutex);
        return m_available;
    }

    void enqueue(std::shared_ptr<Waiter> w) {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        // Permits may have been returned since the failed try, so the grant after the push is what
        // keeps this waiter from being stranded.
        m_waiters.push(std::move(w));
        grant(wakeups);
    }

    void cancel(const std::shared_ptr<Waiter>& w) {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        if (!m_waiters.remove(*w)) return;
        wakeups.add(w, asio::error::operation_aborted);
        // A large request at the head may have been holding back smaller ones.
        grant(wakeups);
    }

private:
    void grant(Wakeups& wakeups) {
        while (!m_waiters.empty()) {
            auto& head = static_cast<SemaphoreWaiter&>(m_waiters.front());
            // Permits are not set aside for a head that does not fit. With 3 free and requests for
            // 2, 2 and 1, the first leaves 1 free, the second stops the loop, and the third waits
            // although it would fit.
            if (head.wanted > m_available) return;
            m_available -= head.wanted;
            wakeups.add(m_waiters.pop());
        }
    }

    mutable std::mutex m_mutex;
    std::size_t m_available;
    WaitList m_waiters;
};

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
        // Zeroed in the source so that the count moves along with the state pointer.
        m_count = std::exchange(other.m_count, 0);
    }
    return *this;
}

void SemaphorePermit::release() {
    if (auto state = std::move(m_state)) state->release(std::exchange(m_count, 0));
}

Semaphore::Semaphore(std::size_t permits) : m_state(std::make_shared<detail::SemaphoreState>(permits)) {
}

asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) {
    auto state = m_state;
    if (state->try_acquire(n)) co_return SemaphorePermit(state, n);
    co_await detail::park(state, std::make_shared<detail::SemaphoreWaiter>(n));
    co_return SemaphorePermit(state, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
    if (m_state->try_acquire(n)) return SemaphorePermit(m_state, n);
    return std::nullopt;
}

void Semaphore::add_permits(std::size_t n) {
    // Shares the path of a returned permit, so added permits reach queued waiters at once and may
    // raise the count above its initial value.
    m_state->release(n);
}

std::size_t Semaphore::available_permits() const {
    return m_state->available();
}

}  // namespace corvane::rt
