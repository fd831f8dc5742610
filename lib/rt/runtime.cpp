#include "rt/runtime.hpp"

#include <algorithm>

#include "rt/blocking.hpp"

namespace corvane::rt {

unsigned Runtime::default_workers() {
    return std::max(2u, std::thread::hardware_concurrency());
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : m_io(static_cast<int>(workers)), m_guard(asio::make_work_guard(m_io)), m_blocking(blocking_threads) {
    asio::make_service<detail::BlockingService>(m_io, asio::any_io_executor(m_blocking.get_executor()));
    m_threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) m_threads.emplace_back([this] { m_io.run(); });
}

Runtime::~Runtime() {
    shutdown();
}

namespace {
constexpr int drain_limit = 10000;
}  // namespace

void Runtime::shutdown() {
    std::lock_guard lock(m_shutdown_mutex);
    if (m_stopped) return;
    m_stopped = true;
    m_guard.reset();
    m_io.stop();
    for (auto& t : m_threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else if (t.joinable())
            t.join();
    }
    // Work already queued when the runtime stops (an abort posted by a
    // dropped handle, say) runs to its next wait, on this thread: dropped
    // unrun, it could leave objects that hold each other alive for good.
    m_io.restart();
    for (int i = 0; i < drain_limit && m_io.poll_one() != 0; ++i) {
    }
    m_blocking.stop();
    m_blocking.join();
}

}  // namespace corvane::rt
