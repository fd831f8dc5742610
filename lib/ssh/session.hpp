#pragma once

// The one place that owns libssh handles. A Session is used by one actor on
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

class Session {
public:
    // Takes ownership of the connected socket `fd`. What the server asks of
    // the client (channels it opens, requests) waits in libssh's queue for the
    // connection's actor.
    static std::expected<std::shared_ptr<Session>, SshError> create(const asio::any_io_executor& executor,
                                                                    int fd, const ClientConfig& config,
                                                                    const std::string& host,
                                                                    std::uint16_t port,
                                                                    const std::string& user);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ssh_session get() const noexcept { return m_session; }
    int fd() const noexcept { return m_fd; }
    std::string error_text() const;

    // Calls `call` until it returns something other than `again`, waiting for
    // the socket in between. Cancellation of the caller ends the wait.
    template <typename F>
    asio::awaitable<int> drive(F call, int again = SSH_AGAIN) {
        for (int spins = 0;; ++spins) {
            const int rc = call();
            if (rc != again) co_return rc;
            co_await wait_socket(spins);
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

    // A bounded wait for the socket; ends early on readiness.
    asio::awaitable<void> wait_socket(int spins);

private:
    Session(ssh_session session, int fd, asio::posix::stream_descriptor descriptor);

    ssh_session m_session;
    int m_fd;
    asio::posix::stream_descriptor m_descriptor;
    std::shared_ptr<const std::atomic<std::uint64_t>> m_delivered;
    // Which socket `m_fd` was when libssh was handed it (device, inode).
    std::pair<std::uint64_t, std::uint64_t> m_socket{};
};

// Frees a libssh key.
struct KeyDeleter {
    void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

}  // namespace corvane::ssh
