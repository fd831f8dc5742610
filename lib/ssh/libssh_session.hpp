#pragma once

// The one place that owns libssh handles. A LibsshSession is used by one actor on
// one strand; libssh runs non-blocking and the actor waits on the socket.

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "ssh/ciphers.hpp"
#include "ssh/error.hpp"

namespace corvane::ssh {

class LibsshSession {
public:
    // Takes ownership of the connected socket `fd`. What the server asks of
    // the client (channels it opens, requests) waits in libssh's queue for the
    // connection's actor.
    static std::expected<std::shared_ptr<LibsshSession>, SshError> create(
        const asio::any_io_executor& executor, int fd, const ClientConfig& config, const std::string& host,
        std::uint16_t port, const std::string& user);
    ~LibsshSession();
    LibsshSession(const LibsshSession&) = delete;
    LibsshSession& operator=(const LibsshSession&) = delete;

    ssh_session get() const noexcept { return m_session; }
    int fd() const noexcept { return m_fd; }
    std::string error_text() const;

    // Calls `call` until it returns something other than `again`, waiting for
    // the socket in between. Cancellation of the caller ends the wait.
    template <typename F>
    asio::awaitable<int> drive(F call, int again = SSH_AGAIN) {
        for (;;) {
            const int rc = call();
            pumped();
            if (rc != again) co_return rc;
            co_await wait_socket();
        }
    }

    // Whether the peer has sent something not yet read.
    bool readable_now() const;
    // Bytes the kernel has received on a TCP socket, or the count kept by the
    // tunnel that feeds this session, whoever read them; none otherwise.
    std::optional<std::uint64_t> bytes_received() const;
    void count_received_by(std::shared_ptr<const std::atomic<std::uint64_t>> delivered) {
        m_delivered = std::move(delivered);
    }
    // Whether the SSH session is still up.
    bool connected() const;

    // Everything below runs on the session's strand.

    // Until the socket is ready for what libssh needs next, or another user of
    // this session has had libssh read from the socket (which may have taken
    // the caller's data). No timer: an idle session sleeps here. A cancelled
    // caller gets operation_aborted.
    asio::awaitable<void> wait_socket();
    // Called after libssh calls: when libssh read from the socket, everyone
    // waiting in wait_socket looks again.
    void pumped();
    // Everyone waiting in wait_socket looks again (the connection is closing).
    void wake_waiters();
    // When libssh was last seen to have read from the socket.
    std::chrono::steady_clock::time_point last_heard() const noexcept { return m_last_heard; }

private:
    LibsshSession(ssh_session session, int fd, asio::posix::stream_descriptor descriptor);

    ssh_session m_session;
    int m_fd;
    asio::posix::stream_descriptor m_descriptor;
    std::shared_ptr<const std::atomic<std::uint64_t>> m_delivered;
    // Which socket `m_fd` was when libssh was handed it (device, inode).
    std::pair<std::uint64_t, std::uint64_t> m_socket{};
    // libssh counts the bytes it moves through the socket here.
    ssh_counter_struct m_counter{};
    std::uint64_t m_seen_in = 0;
    std::chrono::steady_clock::time_point m_last_heard = std::chrono::steady_clock::now();
    unsigned m_waiting = 0;     // callers asleep in wait_socket
    unsigned m_idle_turns = 0;  // immediate returns without libssh reading anything
};

// How often, in this process, a session's socket wait ended or a
// connection's actor took a turn. An idle session adds nothing to it.
std::uint64_t wakeups();
void count_wakeup() noexcept;

// Frees a libssh key.
struct KeyDeleter {
    void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

}  // namespace corvane::ssh
