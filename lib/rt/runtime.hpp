#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rt/blocking.hpp"

namespace corvane::rt {

// The process's shared async runtime and its blocking pool: one event loop per
// worker thread. A task and what it spawns stay on the loop it started on, so
// the steps of one request or session do not wake one another across CPUs;
// `executor()` spreads new top-level work over the loops in turn. Blocking
// work belongs on `spawn_blocking`, which called from any loop uses this
// runtime's blocking pool.
class Runtime {
public:
    explicit Runtime(unsigned workers = default_workers(), unsigned blocking_threads = 16);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The next loop's executor, in turn.
    asio::any_io_executor executor();
    BlockingPool& blocking_pool() { return m_blocking; }

    // Stops accepting work, lets running handlers finish and joins every
    // thread. Idempotent and safe to call from several threads; a runtime
    // thread calling it is left to finish on its own instead of joining itself
    // (not so a blocking-pool thread: do not call it from spawn_blocking).
    void shutdown();

    static unsigned default_workers();

private:
    // An io_context whose services can be shut down ahead of its destruction.
    struct LoopContext : asio::io_context {
        LoopContext() : asio::io_context(1) {}
        using asio::io_context::shutdown;
    };

    struct Loop {
        LoopContext io;
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
        std::thread thread;
    };

    std::vector<std::unique_ptr<Loop>> m_loops;
    std::atomic<unsigned> m_next{0};
    BlockingPool m_blocking;
    std::mutex m_shutdown_mutex;
    bool m_stopped = false;
};

}  // namespace corvane::rt
