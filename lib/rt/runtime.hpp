#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvane::rt {

// The process's shared multi-thread async runtime and its blocking pool.
// `rt::spawn_blocking` called from a coroutine on `executor()` uses this
// runtime's blocking pool.
class Runtime {
public:
    explicit Runtime(unsigned workers = default_workers(), unsigned blocking_threads = 16);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return m_io.get_executor(); }
    asio::any_io_executor blocking_executor() { return m_blocking.get_executor(); }
    asio::io_context& io_context() { return m_io; }

    // Stops accepting work, lets running handlers finish and joins every
    // thread. Idempotent and safe to call from several threads; a runtime
    // thread calling it is left to finish on its own instead of joining itself
    // (not so a blocking-pool thread: do not call it from spawn_blocking).
    void shutdown();

    static unsigned default_workers();

private:
    asio::io_context m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_guard;
    asio::thread_pool m_blocking;
    std::vector<std::thread> m_threads;
    std::mutex m_shutdown_mutex;
    bool m_stopped = false;
};

}  // namespace corvane::rt
