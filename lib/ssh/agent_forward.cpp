/*
 * Empties the queue of requests libssh has left on a session and turns each one down unless it
 * opens an agent channel that the policy allows and the limiter has room for. An allowed open gets
 * a detached coroutine of its own, which dials the local agent, confirms the channel and relays
 * between the two. The unanswered message is owned by a PendingOpen that moves from the loop into
 * that coroutine, so dropping it on the way counts as a refusal. The shared closed flag reaches
 * each relay as its stop signal.
 */
#include "ssh/agent_forward.hpp"

#include <libssh/server.h>

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>

#include "auth/agent.hpp"
#include "core/log.hpp"
#include "rt/timeout.hpp"
#include "ssh/connection.hpp"
#include "ssh/tunnel.hpp"

namespace corvane::ssh {

namespace {

// Picks only the wording for the log. The answer the server gets does not depend on the channel
// type, and a type not listed here falls to the general text.
const char* refusal_warning(int channel_type) {
    switch (channel_type) {
        case SSH_CHANNEL_SESSION:
            return "rejecting unsolicited server-opened 'session' channel";
        case SSH_CHANNEL_X11:
            return "rejecting unsolicited X11 channel";
        case SSH_CHANNEL_FORWARDED_TCPIP:
            return "rejecting unsolicited forwarded-tcpip channel";
        case SSH_CHANNEL_DIRECT_TCPIP:
            return "rejecting unsolicited server-opened direct-tcpip channel";
        default:
            return "rejecting unsolicited server-opened channel";
    }
}

}  // namespace

ssh_channel PendingOpen::accept() {
    // Null after a move or an earlier answer, so a second accept() yields no channel instead of
    // replying twice.
    if (!m_message) return nullptr;
    ssh_channel channel = ssh_message_channel_request_open_reply_accept(m_message);
    // Clearing the member along with the free keeps the destructor's refuse() from answering and
    // freeing the same message again. This happens even when the reply failed and channel is null.
    ssh_message_free(std::exchange(m_message, nullptr));
    return channel;
}

// Also run by the destructor, so it has to do nothing once the message has been accepted, refused
// or moved away.
void PendingOpen::refuse() {
    if (!m_message) return;
    ssh_message_reply_default(m_message);
    ssh_message_free(std::exchange(m_message, nullptr));
}

void answer_server_requests(const std::shared_ptr<LibsshSession>& session,
                            const asio::any_io_executor& strand, const InboundPolicy& policy) {
    while (ssh_message message = ssh_message_get(session->get())) {
        // Owns the message from here on: every `continue` below refuses and frees it through the
        // destructor.
        PendingOpen pending(message);
        // The type must be checked first, because a subtype is a channel type only for a
        // channel-open message.
        if (ssh_message_type(message) != SSH_REQUEST_CHANNEL_OPEN) continue;  // refused by default
        const int type = ssh_message_subtype(message);
        if (type != SSH_CHANNEL_AUTH_AGENT) {
            CORVANE_LOG_WARN("ssh::agent_forward", "server channel refused",
                             field("reason", refusal_warning(type)), field("host", policy.host),
                             field("port", policy.port));
            continue;
        }
        if (!policy.forward_agent) {
            CORVANE_LOG_WARN(
                "ssh::agent_forward",
                "server attempted SSH agent forwarding while it is disabled for this device; rejecting",
                field("host", policy.host), field("port", policy.port));
            continue;
        }
        // Taken before the coroutine starts, so opens still dialling count too: with eight
        // dialling or relaying, a ninth is refused at once, without waiting for a place.
        auto permit = policy.limiter->try_acquire();
        if (!permit) {
            CORVANE_LOG_WARN("ssh::agent_forward", "agent-forward channel flood: pump cap reached, rejecting",
                             field("host", policy.host), field("port", policy.port),
                             field("max", agent_forward_cap));
            continue;
        }
        // The coroutine takes its parameters by value, so nothing in it refers to `policy` or
        // `message` after this call returns, and its shared pointer keeps the session alive.
        asio::co_spawn(strand,
                       handle_inbound_channel(policy.host, policy.port, session, std::move(pending),
                                              std::move(*permit), policy.closed),
                       asio::detached);
    }
}

asio::awaitable<void> handle_inbound_channel(std::string host, std::uint16_t port,
                                             std::shared_ptr<LibsshSession> session, PendingOpen pending,
                                             rt::SemaphorePermit permit,
                                             std::shared_ptr<const std::atomic<bool>> closed) {
    auto strand = co_await asio::this_coro::executor;
    struct Dialed {
        std::optional<asio::local::stream_protocol::socket> socket;
        std::string error;
    };
    // A failed dial is returned as a value with its error text, which leaves an empty result from
    // the timeout below to mean only that time ran out.
    auto dial = []() -> asio::awaitable<Dialed> {
        auto stream = co_await auth::open_agent_byte_stream();
        if (!stream) co_return Dialed{std::nullopt, stream.error().message()};
        co_return Dialed{std::move(*stream), {}};
    };
    // The server's open stays unanswered during this wait, and the permit stays taken.
    auto dialed = co_await rt::timeout(agent_dial_timeout, dial());
    if (!dialed) {
        CORVANE_LOG_WARN("ssh::agent_forward",
                         "agent forwarding: local agent dial timed out; rejecting the server's channel",
                         field("host", host), field("port", port),
                         field("timeout_s", agent_dial_timeout.count()));
        pending.refuse();
        co_return;
    }
    if (!dialed->socket) {
        CORVANE_LOG_WARN("ssh::agent_forward",
                         "agent forwarding: local agent unreachable; rejecting the server's channel",
                         field("host", host), field("port", port), field("error", dialed->error));
        pending.refuse();
        co_return;
    }
    // The connection went while the agent was dialled: nothing to serve.
    if (closed->load()) co_return;
    // Uses up `pending`: its destructor has nothing left to refuse, and the channel now belongs to
    // the code below.
    ssh_channel accepted = pending.accept();
    if (!accepted) {
        CORVANE_LOG_DEBUG("ssh::agent_forward", "agent-forward pump ended with error", field("host", host),
                          field("port", port), field("error", session->error_text()));
        co_return;
    }
    auto channel = std::make_shared<Channel>(session, accepted, strand);
    RelayOptions options;
    options.buffer_size = agent_relay_buffer;
    options.stop = std::move(closed);
    // The permit is a parameter, so it is held in the coroutine's frame for as long as the relay
    // runs.
    const RelayEnd end = co_await relay(std::move(channel), std::move(*dialed->socket), std::move(options));
    if (end.error)
        CORVANE_LOG_DEBUG("ssh::agent_forward", "agent-forward pump ended with error", field("host", host),
                          field("port", port), field("error", *end.error));
    else
        CORVANE_LOG_DEBUG("ssh::agent_forward", "agent-forward channel closed", field("host", host),
                          field("port", port), field("from_remote", end.from_channel),
                          field("from_agent", end.to_channel));
    (void)permit;
}

}  // namespace corvane::ssh
