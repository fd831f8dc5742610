/*
 * Tests whether the agent socket named by SSH_AUTH_SOCK accepts a connection, and opens agent
 * sessions for SSH authentication. The result sits in a slot that open_session reads first,
 * refreshes with a new probe while it is not ready, and updates again when a session reports the
 * agent unavailable. Text values are neither resolved nor stored here.
 */
#include "auth/backends/ssh_agent.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/errno_text.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "rt/blocking.hpp"

namespace corvane::auth {

SshAgentBackend::SshAgentBackend() : m_availability(probe()) {
}

BackendAvailability SshAgentBackend::probe() {
    const char* path = std::getenv("SSH_AUTH_SOCK");
    // The null test must come first, as both calls after it need a string. The path is also quoted
    // in the hints, hence the UTF-8 check.
    if (!path || core::utf8_valid_up_to(path) != std::strlen(path))
        return BackendAvailability::needs_install(
            fmt::format("No $SSH_AUTH_SOCK in Corvane's environment. {}", agent_contention_hint));
    auto refuse = [&](int e) {
        return BackendAvailability::needs_install(
            fmt::format("SSH agent socket at {} not connectable: {}. {}", path, core::errno_text(e),
                        agent_contention_hint));
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL needs room too: with Linux's 108-byte sun_path, a path of 107 bytes fits
    // and one of 108 is refused.
    if (std::strlen(path) >= sizeof(addr.sun_path)) return refuse(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return refuse(errno);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return refuse(err);
    return BackendAvailability::ready();
}

bool SshAgentBackend::supports(const SecretRef& ref) const noexcept {
    return std::holds_alternative<core::inventory::secret::SshAgent>(ref.value());
}

// `ref` is a reference, and `agent` points into it across the suspensions below, so the caller
// must keep it alive until the coroutine ends.
asio::awaitable<Result<SshAgentSession>> SshAgentBackend::open_session(const SecretRef& ref) {
    const auto* agent = std::get_if<core::inventory::secret::SshAgent>(&ref.value());
    if (!agent)
        co_return std::unexpected(BackendError::unsupported("ssh_agent", "open_session (wrong kind)"));
    auto current = m_availability.get();
    if (!current.is_ready()) {
        current = co_await rt::spawn_blocking(&SshAgentBackend::probe);
        m_availability.set(current);
        if (!current.is_ready())
            co_return std::unexpected(BackendError::unavailable("ssh_agent", current.hint));
        CORVANE_LOG_INFO("auth::agent", "ssh agent became available");
    }
    auto session = co_await SshAgentSession::open(agent->public_key_fingerprint);
    // Other errors leave the slot as it was. The new probe decides what is recorded, so an agent
    // that accepts connections again stays ready.
    if (!session && session.error().kind() == BackendError::Kind::unavailable)
        m_availability.set(co_await rt::spawn_blocking(&SshAgentBackend::probe));
    co_return session;
}

asio::awaitable<Result<SecretString>> SshAgentBackend::resolve_value(SecretRef) {
    co_return std::unexpected(BackendError::unsupported("ssh_agent", "resolve_value"));
}

asio::awaitable<Result<void>> SshAgentBackend::enroll(SecretRef, SecretString value) {
    value.clear();
    co_return std::unexpected(BackendError::unsupported("ssh_agent", "enroll"));
}

}  // namespace corvane::auth
