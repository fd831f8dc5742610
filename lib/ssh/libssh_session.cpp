#include "ssh/libssh_session.hpp"

#include <libssh/server.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "core/scope_exit.hpp"
#include "rt/use_tuple.hpp"
#include "rt/waiter.hpp"
#include "ssh/tcp_info.hpp"

namespace corvane::ssh {

namespace {

bool set(ssh_session s, ssh_options_e option, const void* value) {
    return ssh_options_set(s, option, value) == 0;
}

std::atomic<std::uint64_t> g_wakeups{0};

// Immediate returns from wait_socket in a row, with libssh reading nothing,
// after which it yields to the other users of the strand.
constexpr unsigned idle_turns_before_yield = 64;

// The open file behind `fd`, as (device, inode); zeros when it is not open.
std::pair<std::uint64_t, std::uint64_t> file_identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}

}  // namespace

LibsshSession::LibsshSession(ssh_session session, int fd, asio::posix::stream_descriptor descriptor)
    : m_session(session), m_fd(fd), m_descriptor(std::move(descriptor)), m_socket(file_identity(fd)) {
    ssh_set_counters(m_session, &m_counter, nullptr);
}

std::uint64_t wakeups() {
    return g_wakeups.load(std::memory_order_relaxed);
}

void count_wakeup() noexcept {
    g_wakeups.fetch_add(1, std::memory_order_relaxed);
}

std::expected<std::shared_ptr<LibsshSession>, SshError> LibsshSession::create(
    const asio::any_io_executor& executor, int fd, const ClientConfig& config, const std::string& host,
    std::uint16_t port, const std::string& user) {
    ssh_session s = ssh_new();
    if (!s) {
        ::close(fd);
        return std::unexpected(SshError::other("ssh_new failed"));
    }
    const unsigned int port_value = port;
    const int fd_value = fd;
    const std::uint64_t rekey = config.rekey_bytes;
    const std::uint32_t rekey_time = static_cast<std::uint32_t>(config.rekey_time.count());
    const int no_config = 0;
    const std::string kex = library_kex_list(config), host_keys = library_list(config.host_keys),
                      ciphers = library_list(config.ciphers), macs = library_list(config.macs);
    std::string compression;
    for (const auto& c : config.compression) compression += (compression.empty() ? "" : ",") + c;
    // Public-key signatures follow the host-key set: ssh-rsa (SHA-1) only in
    // the legacy one.
    std::string pubkey_types = host_keys;
    const bool ok =
        set(s, SSH_OPTIONS_HOST, host.c_str()) && set(s, SSH_OPTIONS_PORT, &port_value) &&
        set(s, SSH_OPTIONS_USER, user.c_str()) && set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config) &&
        set(s, SSH_OPTIONS_KEY_EXCHANGE, kex.c_str()) && set(s, SSH_OPTIONS_HOSTKEYS, host_keys.c_str()) &&
        set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str()) &&
        set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str()) && set(s, SSH_OPTIONS_HMAC_C_S, macs.c_str()) &&
        set(s, SSH_OPTIONS_HMAC_S_C, macs.c_str()) &&
        set(s, SSH_OPTIONS_COMPRESSION_C_S, compression.c_str()) &&
        set(s, SSH_OPTIONS_COMPRESSION_S_C, compression.c_str()) &&
        set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, pubkey_types.c_str()) &&
        set(s, SSH_OPTIONS_REKEY_DATA, &rekey) && set(s, SSH_OPTIONS_REKEY_TIME, &rekey_time) &&
        set(s, SSH_OPTIONS_FD, &fd_value);
    if (!ok) {
        std::string why = ssh_get_error(s);
        ssh_free(s);
        ::close(fd);
        return std::unexpected(SshError::other("ssh options: " + why));
    }
    ssh_set_blocking(s, 0);
    asio::posix::stream_descriptor descriptor(executor);
    std::error_code ec;
    // The descriptor only waits; libssh reads, writes and closes the socket.
    descriptor.assign(::dup(fd), ec);
    if (ec) {
        ssh_free(s);
        return std::unexpected(SshError::other("socket wait: " + ec.message()));
    }
    // No message callback: what the server asks of us is queued for the
    // connection's actor, which may answer a channel open later.
    return std::shared_ptr<LibsshSession>(new LibsshSession(s, fd, std::move(descriptor)));
}

LibsshSession::~LibsshSession() {
    std::error_code ec;
    m_descriptor.close(ec);
    if (ssh_is_connected(m_session)) ssh_disconnect(m_session);
    ssh_free(m_session);
    // libssh closes the socket it was handed on some paths (a handshake the
    // server cut) but only lets go of it on others (ssh_disconnect), which
    // would keep the TCP connection, and the server's process for it, until
    // we exit. Closed here only if the number still names that socket: a
    // number libssh closed may already belong to another thread's file.
    if (m_socket != std::pair<std::uint64_t, std::uint64_t>{} && file_identity(m_fd) == m_socket)
        ::close(m_fd);
}

std::string LibsshSession::error_text() const {
    return ssh_get_error(m_session);
}

bool LibsshSession::readable_now() const {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

std::optional<std::uint64_t> LibsshSession::bytes_received() const {
    if (m_delivered) return m_delivered->load();
    return tcp_bytes_received(m_fd);
}

bool LibsshSession::connected() const {
    return ssh_is_connected(m_session) != 0 &&
           (ssh_get_status(m_session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

void LibsshSession::pumped() {
    if (m_counter.in_bytes == m_seen_in) return;
    m_seen_in = m_counter.in_bytes;
    m_last_heard = std::chrono::steady_clock::now();
    m_idle_turns = 0;
    // libssh may have read what another user of the session waits for.
    wake_waiters();
}

void LibsshSession::wake_waiters() {
    if (m_waiting == 0) return;
    std::error_code ec;
    m_descriptor.cancel(ec);
}

asio::awaitable<void> LibsshSession::wait_socket() {
    pumped();
    const bool want_write = (ssh_get_poll_flags(m_session) & SSH_WRITE_PENDING) != 0;
    const short events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    auto ready_now = [fd = m_fd, events] {
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    // What came since libssh last looked needs no sleep. A socket that stays
    // ready while libssh takes nothing from it (it is closing) must not starve
    // the strand's other users.
    if (ready_now()) {
        if (++m_idle_turns > idle_turns_before_yield) {
            m_idle_turns = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        count_wakeup();
        co_return;
    }
    {
        ++m_waiting;
        const core::ScopeExit asleep([this] { --m_waiting; });
        auto token = rt::use_tuple;
        (void)co_await asio::async_initiate<decltype(token), void(std::error_code)>(
            [this, want_write, &ready_now](auto handler) {
                m_descriptor.async_wait(want_write ? asio::posix::stream_descriptor::wait_write
                                                   : asio::posix::stream_descriptor::wait_read,
                                        std::move(handler));
                // asio's reactor is edge-triggered and forgets readiness
                // nobody waited for: what came between the check above and
                // the registration would otherwise wait for the next packet.
                if (ready_now()) {
                    std::error_code ec;
                    m_descriptor.cancel(ec);
                }
            },
            token);
    }
    count_wakeup();
    co_await rt::detail::throw_if_cancelled();
}

}  // namespace corvane::ssh
