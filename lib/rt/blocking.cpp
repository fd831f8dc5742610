#include "rt/blocking.hpp"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include <algorithm>
#include <system_error>

#include "rt/thread_heap.hpp"

namespace corvane::rt {

BlockingPool::BlockingPool(unsigned max_threads) : m_max(std::max(1u, max_threads)) {
}

BlockingPool::~BlockingPool() {
    stop();
}

void BlockingPool::admit() {
    std::lock_guard lock(m_mutex);
    ++m_in_flight;
    if (m_stopped || m_in_flight <= m_threads.size() || m_threads.size() >= m_max) return;
    try {
        m_threads.emplace_back([this] {
            advise_thread_heap();
            m_pool.attach();
        });
    } catch (const std::system_error&) {
        // Out of threads: the started ones take the work in turn. With none
        // started it would never run, so the caller hears of it.
        if (m_threads.empty()) {
            --m_in_flight;
            throw;
        }
    }
}

void BlockingPool::finished() {
    std::lock_guard lock(m_mutex);
    --m_in_flight;
}

std::size_t BlockingPool::started_threads() const {
    std::lock_guard lock(m_mutex);
    return m_threads.size();
}

void BlockingPool::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        threads = std::move(m_threads);
        m_threads.clear();
    }
    m_pool.stop();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

namespace detail {

namespace {
constexpr unsigned fallback_threads = 4;
}

BlockingService::BlockingService(asio::execution_context& ctx)
    : asio::execution_context::service(ctx),
      m_own(std::make_unique<BlockingPool>(fallback_threads)),
      m_pool(m_own.get()) {
}

BlockingService::BlockingService(asio::execution_context& ctx, BlockingPool& pool)
    : asio::execution_context::service(ctx), m_pool(&pool) {
}

// Functions that have not started are dropped with their (departing) awaiters;
// running ones are waited for.
void BlockingService::shutdown() {
    if (m_own) m_own->stop();
}

BlockingPool& blocking_pool_for(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    return asio::use_service<BlockingService>(ctx).pool();
}

}  // namespace detail

}  // namespace corvane::rt
