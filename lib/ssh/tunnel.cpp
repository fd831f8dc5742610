/*
 * Bridges an SSH channel and a local stream socket, so that the next hop's SSH session can run
 * over an ordinary descriptor. open_tunnel opens the channel, makes a socket pair, gives one end
 * to a detached relay and returns the other. The relay is one loop on the channel's strand: a turn
 * tries both directions without blocking, passes on ends of stream, and sleeps when nothing moved.
 * One fixed buffer per direction bounds the memory, and a full buffer leaves its source unread,
 * which holds the sender back.
 */
#include "ssh/tunnel.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/errno_text.hpp"
#include "rt/use_tuple.hpp"
#include "ssh/connection.hpp"

namespace corvane::ssh {

namespace {

using Socket = asio::local::stream_protocol::socket;

// One direction's bytes: filled at the tail, drained at the head, never more
// than its fixed size.
class Buffer {
public:
    explicit Buffer(std::size_t size) : m_data(size) {}

    bool empty() const { return m_head == m_tail; }
    char* data() { return m_data.data() + m_head; }
    std::size_t size() const { return m_tail - m_head; }
    // `n` must not exceed size(). Once empty, both positions return to 0, which frees the whole
    // buffer without moving bytes.
    void consume(std::size_t n) {
        m_head += n;
        if (m_head == m_tail) m_head = m_tail = 0;
    }

    // Room at the tail, after moving what is left to the front.
    std::size_t space() {
        // Moves bytes when the tail has hit the end, not before. With 8 bytes, head 3 and tail 8,
        // the 5 left move to the front and 3 are free; with tail 6 nothing moves and the result is
        // 2. The move invalidates pointers from data() and tail().
        if (m_tail == m_data.size() && m_head > 0) {
            std::memmove(m_data.data(), m_data.data() + m_head, size());
            m_tail -= m_head;
            m_head = 0;
        }
        return m_data.size() - m_tail;
    }
    char* tail() { return m_data.data() + m_tail; }
    void produced(std::size_t n) { m_tail += n; }

private:
    std::vector<char> m_data;
    std::size_t m_head = 0;
    std::size_t m_tail = 0;
};

// Waits for readiness without transferring bytes. The result is dropped, because the relay's next
// recv or send meets the same error itself. At least one of `read` and `write` should be set; with
// neither, it waits for writing.
asio::awaitable<void> wait_ready(Socket& socket, bool read, bool write) {
    using namespace asio::experimental::awaitable_operators;
    const auto token = rt::use_tuple;
    if (read && write)
        (void)co_await (socket.async_wait(Socket::wait_read, token) ||
                        socket.async_wait(Socket::wait_write, token));
    else
        (void)co_await socket.async_wait(read ? Socket::wait_read : Socket::wait_write, token);
}

// Reads errno, so it must directly follow the failed call.
std::string failed_call_text(const char* what) {
    return std::string(what) + ": " + core::errno_text(errno);
}

}  // namespace

asio::awaitable<RelayEnd> relay(std::shared_ptr<Channel> channel, Socket socket, RelayOptions options) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    RelayEnd end;
    ssh_channel ch = channel->get();
    LibsshSession& session = *channel->session();
    const int fd = socket.native_handle();
    Buffer to_socket(options.buffer_size);
    Buffer to_channel(options.buffer_size);
    bool channel_eof = false;     // nothing more comes from the channel
    bool channel_closed = false;  // nothing more can go to it either
    bool socket_eof = false;      // nothing more comes from the socket
    bool socket_shut = false;
    bool eof_sent = false;
    for (;;) {
        // Looked at once per turn, so a sleeping relay notices the flag after something else wakes
        // it.
        if (options.stop && options.stop->load()) {
            end.error = "the connection was closed";
            break;
        }
        bool progress = false;
        bool want_read = false;
        bool want_write = false;

        // This space() call does the moving if it is needed, so the second one among the arguments
        // changes nothing and cannot upset tail().
        if (!channel_eof && to_socket.space() > 0) {
            const int n = ssh_channel_read_nonblocking(ch, to_socket.tail(),
                                                       static_cast<std::uint32_t>(to_socket.space()), 0);
            if (n > 0) {
                to_socket.produced(static_cast<std::size_t>(n));
                progress = true;
            } else if (n == SSH_EOF) {
                channel_eof = true;
            } else if (ssh_channel_is_closed(ch)) {
                // Tested before SSH_ERROR, so a read that fails because the channel has closed
                // counts as an end and not as an error. Bytes already in to_socket are still
                // delivered.
                channel_eof = channel_closed = true;
            } else if (n == SSH_ERROR) {
                end.error = "channel: " + session.error_text();
                break;
            }
        }
        if (!to_socket.empty()) {
            const ssize_t n = ::send(fd, to_socket.data(), to_socket.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                to_socket.consume(static_cast<std::size_t>(n));
                end.from_channel += static_cast<std::uint64_t>(n);
                if (options.delivered) *options.delivered += static_cast<std::uint64_t>(n);
                progress = true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                want_write = true;
            } else {
                end.error = failed_call_text("socket write");
                break;
            }
        }
        // Waits for the buffer to drain, since shutting down earlier would cut off bytes the
        // channel had already delivered.
        if (channel_eof && to_socket.empty() && !socket_shut) {
            ::shutdown(fd, SHUT_WR);
            socket_shut = true;
        }

        // A full buffer skips the read and leaves want_read false, so the wait below does not wake
        // at once for bytes that have no room.
        if (!socket_eof && !channel_closed && to_channel.space() > 0) {
            const ssize_t n = ::recv(fd, to_channel.tail(), to_channel.space(), MSG_DONTWAIT);
            if (n > 0) {
                to_channel.produced(static_cast<std::size_t>(n));
                progress = true;
            } else if (n == 0) {
                socket_eof = true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                want_read = true;
            } else {
                end.error = failed_call_text("socket read");
                break;
            }
        }
        if (!to_channel.empty() && !channel_closed) {
            // Non-blocking: takes what the peer's window allows, maybe nothing.
            const int n =
                ssh_channel_write(ch, to_channel.data(), static_cast<std::uint32_t>(to_channel.size()));
            // A result of 0 is neither progress nor an error: the bytes stay buffered and are
            // offered again next turn.
            if (n > 0) {
                to_channel.consume(static_cast<std::size_t>(n));
                end.to_channel += static_cast<std::uint64_t>(n);
                progress = true;
            } else if (n == SSH_ERROR) {
                end.error = "channel: " + session.error_text();
                break;
            }
        }
        // Sent once, after the last buffered byte, because nothing may follow an EOF on the
        // channel.
        if (socket_eof && to_channel.empty() && !eof_sent && !channel_closed) {
            ssh_channel_send_eof(ch);
            eof_sent = true;
        }

        const bool outbound_done = socket_shut;
        // A closed channel cannot take an EOF, so it counts as done without one. The loop still
        // runs until the socket side has been drained and shut.
        const bool inbound_done = eof_sent || channel_closed;
        if (outbound_done && inbound_done) break;

        // What libssh read may be another channel's.
        session.pumped();
        // Sleeps only after a turn that moved nothing: libssh may already hold more data, and the
        // session's socket would not become readable for that.
        if (progress) {
            // Other users of this session share the strand.
            co_await asio::post(ex, asio::use_awaitable);
            continue;
        }
        // The session is watched in both branches, as it can bring channel data or room to write.
        // The local socket is added if a call on it would have blocked.
        if (want_read || want_write)
            co_await (wait_ready(socket, want_read, want_write) || session.wait_socket());
        else
            co_await session.wait_socket();
    }
    co_return end;
}

asio::awaitable<std::expected<TunnelEnd, SshError>> open_tunnel(Connection& via, std::string host,
                                                                std::uint16_t port) {
    // Passes copies of `host`, because the error texts below still need it.
    auto opened = co_await via.open_direct_tcpip(host, port);
    if (!opened)
        co_return std::unexpected(
            SshError::jump_tunnel_refused(via.host(), via.port(), host, port, opened.error()));
    std::shared_ptr<Channel> channel = std::move(*opened);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        co_return std::unexpected(SshError::jump_tunnel_refused(via.host(), via.port(), host, port,
                                                                failed_call_text("socketpair")));
    // Owned from here on, so the early returns close it. fds[0] has no owner until assign()
    // succeeds, which is why the failure branch closes it by hand.
    core::UniqueFd theirs(fds[1]);
    // Bound to the channel's strand, the same one the relay is spawned on.
    Socket ours(channel->strand());
    std::error_code ec;
    ours.assign(asio::local::stream_protocol(), fds[0], ec);
    if (ec) {
        ::close(fds[0]);
        co_return std::unexpected(
            SshError::jump_tunnel_refused(via.host(), via.port(), host, port, "socket: " + ec.message()));
    }
    auto delivered = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Taken before `channel` is moved away in the co_spawn call, where the order of evaluating
    // arguments is not fixed.
    const auto strand = channel->strand();
    // The relay owns the channel and its socket end; when it ends, both close,
    // which ends the session on the other end as well.
    RelayOptions options;
    // The counter is shared with the returned TunnelEnd. `stop` stays null, so this relay ends
    // through its channel or socket alone.
    options.delivered = delivered;
    // The lambda captures nothing and takes its state as parameters, which are moved into the
    // coroutine frame; captures would be gone with the temporary lambda. The relay's result is
    // dropped, so the next hop learns of the end from its own descriptor.
    asio::co_spawn(
        strand,
        [](std::shared_ptr<Channel> tunnel, Socket socket,
           RelayOptions relay_options) -> asio::awaitable<void> {
            (void)co_await relay(std::move(tunnel), std::move(socket), std::move(relay_options));
        }(std::move(channel), std::move(ours), std::move(options)),
        asio::detached);
    co_return TunnelEnd{std::move(theirs), std::move(delivered)};
}

}  // namespace corvane::ssh
