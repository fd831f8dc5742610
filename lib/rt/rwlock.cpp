/*
 * Implements an awaitable read-write lock as a reader count, a writer flag and one queue shared by
 * both kinds of request. An uncontended request updates the counters directly; otherwise it parks
 * a waiter. Every release, enqueue and cancellation then ends in the same grant step, which admits
 * waiters from the head. Guards co-own the state and undo their share of it when unlocked.
 */
#include "rt/rwlock.hpp"

#include <cstddef>
#include <mutex>

namespace corvane::rt {

namespace detail {

// Records which kind of access is wanted, so that grant can decide from the queue entry alone.
struct RwWaiter : Waiter {
    explicit RwWaiter(bool is_writer) : writer(is_writer) {}
    bool writer;
};

class RwLockState {
public:
    bool try_read() {
        std::lock_guard lock(m_mutex);
        // A non-empty queue refuses even a compatible reader, which keeps new readers from
        // overtaking a waiting writer.
        if (m_writer || !m_waiters.empty()) return false;
        ++m_readers;
        return true;
    }

    bool try_write() {
        std::lock_guard lock(m_mutex);
        if (m_writer || m_readers > 0 || !m_waiters.empty()) return false;
        m_writer = true;
        return true;
    }

    void read_unlock() {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        --m_readers;
        // With two readers inside and a writer at the head, the first unlock leaves m_readers at 1
        // and grants nothing; the second reaches 0 and admits the writer.
        grant(wakeups);
    }

    void write_unlock() {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        m_writer = false;
        grant(wakeups);
    }

    void enqueue(std::shared_ptr<Waiter> w) {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        // Queued even if the lock has become free since the failed try; the grant that follows
        // admits it at once if its turn has come.
        m_waiters.push(std::move(w));
        grant(wakeups);
    }

    void cancel(const std::shared_ptr<Waiter>& w) {
        Wakeups wakeups;
        std::lock_guard lock(m_mutex);
        if (!m_waiters.remove(*w)) return;
        wakeups.add(w, asio::error::operation_aborted);
        // A cancelled writer at the head may have been holding back readers.
        grant(wakeups);
    }

private:
    // Lets in waiters from the head of the queue while the lock admits them;
    // ownership is taken here, on their behalf.
    void grant(Wakeups& wakeups) {
        while (!m_waiters.empty() && !m_writer) {
            // The cast relies on every queued waiter being an RwWaiter, as read() and write()
            // ensure.
            auto& head = static_cast<RwWaiter&>(m_waiters.front());
            if (head.writer) {
                // Stops rather than looking further back. With the lock free and reader, reader,
                // writer, reader queued, the first two enter together and the last stays behind
                // the writer.
                if (m_readers > 0) return;
                m_writer = true;
            } else {
                ++m_readers;
            }
            wakeups.add(m_waiters.pop());
        }
    }

    std::mutex m_mutex;
    // Never above zero while m_writer is true: both the try methods and grant check for this
    // before changing either.
    std::size_t m_readers = 0;
    bool m_writer = false;
    WaitList m_waiters;
};

}  // namespace detail

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void ReadGuard::unlock() {
    if (auto state = std::move(m_state)) state->read_unlock();
}

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void WriteGuard::unlock() {
    if (auto state = std::move(m_state)) state->write_unlock();
}

RwLock::RwLock() : m_state(std::make_shared<detail::RwLockState>()) {
}

asio::awaitable<ReadGuard> RwLock::read() {
    auto state = m_state;
    if (state->try_read()) co_return ReadGuard(state);
    // By the time this resumes without an error, grant has already counted the reader, so the
    // guard only adopts that share.
    co_await detail::park(state, std::make_shared<detail::RwWaiter>(false));
    co_return ReadGuard(state);
}

asio::awaitable<WriteGuard> RwLock::write() {
    auto state = m_state;
    if (state->try_write()) co_return WriteGuard(state);
    co_await detail::park(state, std::make_shared<detail::RwWaiter>(true));
    co_return WriteGuard(state);
}

std::optional<ReadGuard> RwLock::try_read() {
    if (m_state->try_read()) return ReadGuard(m_state);
    return std::nullopt;
}

std::optional<WriteGuard> RwLock::try_write() {
    if (m_state->try_write()) return WriteGuard(m_state);
    return std::nullopt;
}

}  // namespace corvane::rt
