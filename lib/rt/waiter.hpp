#pragma once

// The one place where a coroutine parks on an rt primitive and is woken again.
//
// A primitive keeps its state behind a std::shared_ptr (so guards, permits and
// pending cancellation handlers never dangle) and provides two members that
// take its own lock:
//   void enqueue(std::shared_ptr<Waiter>)        wake at once or queue the waiter
//   void cancel(const std::shared_ptr<Waiter>&)  the awaiting coroutine was cancelled
// A waiter is woken exactly once, either by the primitive (success) or by
// cancel (operation_aborted); the primitive decides which under its lock, so a
// grant and a cancellation can race without losing or duplicating a wake-up.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::rt::detail {

class WaiterRegistry;

struct Waiter {
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    virtual ~Waiter() = default;

    // Posts the parked coroutine's continuation to its own executor. Only the
    // first call does anything; none does once the coroutine's io_context has
    // shut down.
    void wake(std::error_code ec = {});

    // Set by park before the waiter is visible to other threads.
    std::shared_ptr<WaiterRegistry> m_registry;
    // Guarded by the registry's mutex once registered.
    std::move_only_function<void(std::error_code)> m_resume;
    bool m_registered = false;
    std::list<Waiter*>::iterator m_registry_pos;
    // Its coroutine was destroyed with its context; queues skip it.
    std::atomic<bool> m_departed = false;

    // Guarded by the owning primitive's mutex.
    bool m_queued = false;
    std::list<std::shared_ptr<Waiter>>::iterator m_pos;
};

// The coroutines parked on rt primitives on behalf of one execution context.
// When the context shuts down (io_context destroyed), their continuations are
// destroyed, as asio does with its own pending operations: otherwise a frame
// parked on a long-lived primitive would keep itself alive through the
// primitive, with tracked work on a context that no longer exists.
class WaiterRegistry {
public:
    // False when the context is already shutting down; the continuation is then dropped.
    bool add(Waiter& w);
    std::move_only_function<void(std::error_code)> take(Waiter& w);
    void shutdown();

    static std::shared_ptr<WaiterRegistry> of(const asio::any_io_executor& ex);

private:
    std::mutex m_mutex;
    std::list<Waiter*> m_parked;
    bool m_shut = false;
};

inline void Waiter::wake(std::error_code ec) {
    auto resume = m_registry ? m_registry->take(*this) : std::move(m_resume);
    if (resume) resume(ec);
}

// FIFO of parked coroutines; every call happens under the owner's mutex.
// Waiters whose coroutine departed with its context are dropped when they
// reach the head, so that no grant goes to them.
class WaitList {
public:
    bool empty() {
        prune();
        return m_list.empty();
    }
    Waiter& front() {
        prune();
        return *m_list.front();
    }

    void push(std::shared_ptr<Waiter> w) {
        w->m_queued = true;
        m_list.push_back(std::move(w));
        m_list.back()->m_pos = std::prev(m_list.end());
    }

    std::shared_ptr<Waiter> pop() {
        prune();
        auto w = std::move(m_list.front());
        m_list.pop_front();
        w->m_queued = false;
        return w;
    }

    // False when the waiter was already taken off (woken by a grant).
    bool remove(Waiter& w) {
        if (!w.m_queued) return false;
        w.m_queued = false;
        m_list.erase(w.m_pos);
        return true;
    }

private:
    void prune() {
        while (!m_list.empty() && m_list.front()->m_departed.load(std::memory_order_acquire)) {
            m_list.front()->m_queued = false;
            m_list.pop_front();
        }
    }

    std::list<std::shared_ptr<Waiter>> m_list;
};

// Collects wake-ups while the owner's mutex is held and delivers them when it
// is destroyed. Declare it before the lock guard so that it runs after unlock.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() {
        for (auto& [w, ec] : m_items) w->wake(ec);
    }

    void add(std::shared_ptr<Waiter> w, std::error_code ec = {}) { m_items.emplace_back(std::move(w), ec); }
    void add_all(WaitList& list) {
        while (!list.empty()) add(list.pop());
    }

private:
    std::vector<std::pair<std::shared_ptr<Waiter>, std::error_code>> m_items;
};

template <typename Owner>
struct CancelWaiter {
    std::shared_ptr<Owner> owner;
    std::shared_ptr<Waiter> waiter;

    void operator()(asio::cancellation_type_t type) {
        if (type != asio::cancellation_type::none) owner->cancel(waiter);
    }
};

// Parks the calling coroutine on `owner` until the waiter is woken. Throws
// asio::system_error(operation_aborted) when the coroutine is cancelled while
// parked; in that case the owner has already taken the waiter off its queue.
template <typename Owner>
asio::awaitable<void> park(std::shared_ptr<Owner> owner, std::shared_ptr<Waiter> waiter) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [](auto handler, std::shared_ptr<Owner> o, std::shared_ptr<Waiter> w) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ex = asio::get_associated_executor(handler);
            w->m_registry = WaiterRegistry::of(ex);
            auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
            w->m_resume = [h = std::move(handler), work = std::move(work)](std::error_code ec) mutable {
                asio::post(work, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
            };
            if (!w->m_registry->add(*w)) return;
            // Installed before the waiter becomes visible to other threads;
            // cancellation is only ever emitted from the coroutine's own
            // (serialised) executor, see rt::spawn.
            if (slot.is_connected()) slot.template emplace<CancelWaiter<Owner>>(o, w);
            o->enqueue(std::move(w));
        },
        asio::use_awaitable, std::move(owner), std::move(waiter));
}

// After a wake-up, a receive must not consume a value if the coroutine was
// cancelled meanwhile: the value stays for the next receive.
inline asio::awaitable<void> throw_if_cancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
}

}  // namespace corvane::rt::detail
