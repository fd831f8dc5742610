#include "rt/runtime.hpp"

#include <algorithm>

namespace corvane::rt {

unsigned Runtime::default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : m_io(static_cast<int>(workers)), m_guard(asio::make_work_guard(m_io)), m_blocking(blocking_threads) {
    m_threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) m_threads.emplace_back([this] { m_io.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (m_stopped) return;
    m_stopped = true;
    m_guard.reset();
    m_io.stop();
    for (auto& t : m_threads)
        if (t.joinable()) t.join();
    m_blocking.stop();
    m_blocking.join();
}

}  // namespace corvane::rt
