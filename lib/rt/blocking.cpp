#include "rt/blocking.hpp"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

namespace corvane::rt::detail {

namespace {
constexpr unsigned fallback_threads = 4;
}

BlockingService::BlockingService(asio::execution_context& ctx)
    : asio::execution_context::service(ctx),
      m_own(std::make_unique<asio::thread_pool>(fallback_threads)),
      m_executor(m_own->get_executor()) {
}

BlockingService::BlockingService(asio::execution_context& ctx, asio::any_io_executor pool)
    : asio::execution_context::service(ctx), m_executor(std::move(pool)) {
}

// Functions that have not started are dropped with their (departing) awaiters;
// running ones are waited for.
void BlockingService::shutdown() {
    if (!m_own) return;
    m_own->stop();
    m_own->join();
}

asio::any_io_executor blocking_executor_for(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    return asio::use_service<BlockingService>(ctx).executor();
}

}  // namespace corvane::rt::detail
