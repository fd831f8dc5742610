#include "rt/runtime.hpp"

#include <algorithm>

#include "rt/blocking.hpp"
#include "rt/thread_heap.hpp"

namespace corvane::rt {

unsigned Runtime::default_workers() {
    return std::max(2u, std::thread::hardware_concurrency());
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : m_blocking(blocking_threads) {
    workers = std::max(1u, workers);
    m_loops.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->guard.emplace(asio::make_work_guard(loop->io));
        asio::make_service<detail::BlockingService>(loop->io, m_blocking);
        m_loops.push_back(std::move(loop));
    }
    for (auto& loop : m_loops)
        loop->thread = std::thread([io = &loop->io] {
            advise_thread_heap();
            io->run();
        });
}

Runtime::~Runtime() {
    shutdown();
    // Work left queued on one loop can hold the last reference to a strand of
    // another: every loop's services end before any loop is destroyed.
    for (auto& loop : m_loops) loop->io.shutdown();
}

asio::any_io_executor Runtime::executor() {
    const auto i = m_next.fetch_add(1, std::memory_order_relaxed) % m_loops.size();
    return m_loops[i]->io.get_executor();
}

namespace {
constexpr int drain_limit = 10000;
}  // namespace

void Runtime::shutdown() {
    std::lock_guard lock(m_shutdown_mutex);
    if (m_stopped) return;
    m_stopped = true;
    for (auto& loop : m_loops) {
        loop->guard.reset();
        loop->io.stop();
    }
    for (auto& loop : m_loops) {
        if (loop->thread.get_id() == std::this_thread::get_id())
            loop->thread.detach();
        else if (loop->thread.joinable())
            loop->thread.join();
    }
    // Work already queued when the runtime stops (an abort posted by a
    // dropped handle, say) runs to its next wait, on this thread: dropped
    // unrun, it could leave objects that hold each other alive for good. A
    // handler run here may post to another loop, so the loops are drained in
    // turn until none has work.
    for (auto& loop : m_loops) loop->io.restart();
    for (int ran = 0; ran < drain_limit;) {
        int round = 0;
        for (auto& loop : m_loops)
            while (ran + round < drain_limit && loop->io.poll_one() != 0) ++round;
        if (round == 0) break;
        ran += round;
    }
    m_blocking.stop();
}

}  // namespace corvane::rt
