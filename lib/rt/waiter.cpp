/*
 * Ties parked waiters to the execution context their coroutines run on. Parking looks up the
 * context's registry and adds the waiter, a wake-up takes its continuation back out, and shutdown
 * drops those that remain. The registry's mutex settles which of the two gets a continuation.
 */
#include "rt/waiter.hpp"

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

namespace corvane::rt::detail {

namespace {

class WaiterService : public asio::execution_context::service {
public:
    inline static asio::execution_context::id id;

    explicit WaiterService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), m_registry(std::make_shared<WaiterRegistry>()) {}

    const std::shared_ptr<WaiterRegistry>& registry() const { return m_registry; }

private:
    void shutdown() override { m_registry->shutdown(); }

    // Shared with the waiters, so a wake-up that comes after the context is gone still finds a
    // registry to ask.
    std::shared_ptr<WaiterRegistry> m_registry;
};

}  // namespace

bool WaiterRegistry::add(Waiter& w) {
    std::move_only_function<void(std::error_code)> dropped;  // destroyed after unlock
    std::lock_guard lock(m_mutex);
    if (m_shut) {
        dropped = std::move(w.m_resume);
        return false;
    }
    w.m_registry_pos = m_parked.insert(m_parked.end(), &w);
    w.m_registered = true;
    return true;
}

std::move_only_function<void(std::error_code)> WaiterRegistry::take(Waiter& w) {
    std::lock_guard lock(m_mutex);
    // Already woken or dropped by shutdown: the empty function makes wake do nothing.
    if (!w.m_registered) return {};
    w.m_registered = false;
    m_parked.erase(w.m_registry_pos);
    return std::move(w.m_resume);
}

void WaiterRegistry::shutdown() {
    // Destroying a continuation destroys its coroutine frames, whose
    // destructors may release guards and wake other waiters: not under the lock.
    std::vector<std::move_only_function<void(std::error_code)>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_shut = true;
        for (auto* w : m_parked) {
            w->m_registered = false;
            // Every waiter is marked before any frame is destroyed, so a guard released by one
            // dying frame is not granted to another.
            w->m_departed.store(true, std::memory_order_release);
            dropped.push_back(std::move(w->m_resume));
        }
        m_parked.clear();
    }
}

std::shared_ptr<WaiterRegistry> WaiterRegistry::of(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    return asio::use_service<WaiterService>(ctx).registry();
}

}  // namespace corvane::rt::detail
