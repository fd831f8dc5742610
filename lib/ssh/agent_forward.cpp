#include "ssh/agent_forward.hpp"

#include <libssh/server.h>

#include <optional>

#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>

#include "auth/agent.hpp"
#include "rt/timeout.hpp"
#include "ssh/connection.hpp"
#include "ssh/tunnel.hpp"

namespace corvane::ssh {

namespace {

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
    if (!m_message) return nullptr;
    ssh_channel channel = ssh_message_channel_request_open_reply_accept(m_message);
    ssh_message_free(std::exchange(m_message, nullptr));
    return channel;
}

void PendingOpen::refuse() {
    if (!m_message) return;
    ssh_message_reply_default(m_message);
    ssh_message_free(std::exchange(m_message, nullptr));
}

void answer_server_requests(const std::shared_ptr<LibsshSession>& session,
                            const asio::any_io_executor& strand, const InboundPolicy& policy) {
    while (ssh_message message = ssh_message_get(session->get())) {
        PendingOpen pending(message);
        if (ssh_message_type(message) != SSH_REQUEST_CHANNEL_OPEN) continue;  // refused by default
        const int type = ssh_message_subtype(message);
        if (type != SSH_CHANNEL_AUTH_AGENT) {
            spdlog::warn("{} host={} port={}", refusal_warning(type), policy.host, policy.port);
            continue;
        }
        if (!policy.forward_agent) {
            spdlog::warn(
                "server attempted SSH agent forwarding while it is disabled for this device; rejecting "
                "host={} "
                "port={}",
                policy.host, policy.port);
            continue;
        }
        auto permit = policy.limiter->try_acquire();
        if (!permit) {
            spdlog::warn("agent-forward channel flood: pump cap reached, rejecting host={} port={} max={}",
                         policy.host, policy.port, agent_forward_cap);
            continue;
        }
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
    auto dial = []() -> asio::awaitable<Dialed> {
        auto stream = co_await auth::open_agent_byte_stream();
        if (!stream) co_return Dialed{std::nullopt, stream.error().message()};
        co_return Dialed{std::move(*stream), {}};
    };
    auto dialed = co_await rt::timeout(agent_dial_timeout, dial());
    if (!dialed) {
        spdlog::warn(
            "agent forwarding: local agent dial timed out; rejecting the server's channel host={} port={} "
            "timeout_s={}",
            host, port, agent_dial_timeout.count());
        pending.refuse();
        co_return;
    }
    if (!dialed->socket) {
        spdlog::warn(
            "agent forwarding: local agent unreachable; rejecting the server's channel host={} port={} "
            "error={}",
            host, port, dialed->error);
        pending.refuse();
        co_return;
    }
    // The connection went while the agent was dialled: nothing to serve.
    if (closed->load()) co_return;
    ssh_channel accepted = pending.accept();
    if (!accepted) {
        spdlog::debug("agent-forward pump ended with error host={} port={} error={}", host, port,
                      session->error_text());
        co_return;
    }
    auto channel = std::make_shared<Channel>(session, accepted, strand);
    RelayOptions options;
    options.buffer_size = agent_relay_buffer;
    options.stop = std::move(closed);
    const RelayEnd end = co_await relay(std::move(channel), std::move(*dialed->socket), std::move(options));
    if (end.error)
        spdlog::debug("agent-forward pump ended with error host={} port={} error={}", host, port, *end.error);
    else
        spdlog::debug("agent-forward channel closed host={} port={} from_remote={} from_agent={}", host, port,
                      end.from_channel, end.to_channel);
    (void)permit;
}

}  // namespace corvane::ssh
