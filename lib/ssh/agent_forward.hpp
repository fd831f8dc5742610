#pragma once

// Requests the server sends towards us after authentication: channels it
// opens (only agent channels are ever served, within a cap) and anything else
// libssh leaves to the application.

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "rt/semaphore.hpp"
#include "ssh/libssh_session.hpp"

namespace corvane::ssh {

// Forwarded agent channels served at once on one connection.
inline constexpr std::size_t agent_forward_cap = 8;
inline constexpr std::chrono::seconds agent_dial_timeout{3};
inline constexpr std::size_t agent_relay_buffer = 8192;

// One server-opened channel that has not been answered yet. It is answered
// exactly once: accepted, or refused (also when it goes unanswered).
class PendingOpen {
public:
    explicit PendingOpen(ssh_message message) : m_message(message) {}
    PendingOpen(PendingOpen&& other) noexcept : m_message(std::exchange(other.m_message, nullptr)) {}
    PendingOpen& operator=(PendingOpen&&) = delete;
    ~PendingOpen() { refuse(); }

    // The channel, or nothing when libssh could not confirm it.
    ssh_channel accept();
    // libssh 0.10 refuses with "administratively prohibited" only: it has no
    // call that sends another reason.
    void refuse();

private:
    ssh_message m_message;
};

// What a connection decides server-opened channels with.
struct InboundPolicy {
    std::string host;
    std::uint16_t port = 0;
    bool forward_agent = false;
    std::shared_ptr<rt::Semaphore> limiter = std::make_shared<rt::Semaphore>(agent_forward_cap);
    // Raised when the connection is closed; running relays end then.
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

// Answers every request the server has left on the session: an agent channel
// the policy allows goes to a relay of its own on `strand`; every other
// channel and request is refused. Call on the session's strand.
void answer_server_requests(const std::shared_ptr<LibsshSession>& session,
                            const asio::any_io_executor& strand, const InboundPolicy& policy);

// Connects an accepted agent channel to the local agent (SSH_AUTH_SOCK) and
// relays until either side ends. The channel is confirmed only once the
// agent is connected. Runs on the session's strand; the permit goes back when
// it ends.
asio::awaitable<void> handle_inbound_channel(std::string host, std::uint16_t port,
                                             std::shared_ptr<LibsshSession> session, PendingOpen pending,
                                             rt::SemaphorePermit permit,
                                             std::shared_ptr<const std::atomic<bool>> closed);

}  // namespace corvane::ssh
