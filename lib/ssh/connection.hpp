#pragma once

// One SSH connection: the transport, the handshake with an algorithm set, the
// host-key check with the user, authentication, and the actor that owns the
// libssh session afterwards and serves channel requests.

#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "auth/registry.hpp"
#include "core/secret_string.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "ssh/ciphers.hpp"
#include "ssh/deadline.hpp"
#include "ssh/error.hpp"
#include "ssh/host_key.hpp"
#include "ssh/libssh_session.hpp"
#include "ssh/text.hpp"

namespace corvane::ssh {

// A question to the user about one host key; the reply is trust or not.
struct HostKeyConfirmRequest {
    std::string host;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string algorithm;
    std::optional<std::string> previous_fingerprint;  // set only for a changed key
    rt::Oneshot<bool>::Sender reply;
};

using KbiAnswers = std::optional<std::vector<core::SecretString>>;

// One keyboard-interactive round for the user; the reply is the answers in
// prompt order, or nothing (cancelled).
struct KbiPromptRequest {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string name;
    std::string instruction;
    std::vector<KbiPrompt> prompts;
    rt::Oneshot<KbiAnswers>::Sender reply;
};

// What the user confirmed during the handshake, saved after authentication.
struct ConfirmedPin {
    Fingerprint fingerprint;
    std::string algorithm;
    bool replaces = false;
};

class Connection;

// The SSH keepalive the actor sends when the server has been silent.
struct Keepalive {
    std::chrono::steady_clock::duration interval = std::chrono::seconds(15);
    unsigned max_unanswered = 3;
};

struct ConnectParams {
    std::string host;
    std::string username;
    auth::SecretRef secret;
    std::shared_ptr<auth::SecretRegistry> registry;
    std::shared_ptr<HostKeyStore> host_keys;
    rt::Mpsc<HostKeyConfirmRequest>::Sender tofu;
    rt::Mpsc<KbiPromptRequest>::Sender kbi;
    std::shared_ptr<Connection> via;
    std::uint16_t port = 22;
    bool allow_weak_crypto = false;
    bool forward_agent = false;
    std::optional<std::chrono::steady_clock::duration> timeout;
    Keepalive keepalive;
};

// A channel the server confirmed. It belongs to the connection's actor: the
// libssh channel is freed on the actor's strand when this goes.
class Channel {
public:
    Channel(std::shared_ptr<LibsshSession> session, ssh_channel channel, asio::any_io_executor strand)
        : m_session(std::move(session)), m_channel(channel), m_strand(std::move(strand)) {}
    Channel(Channel&& other) noexcept
        : m_session(std::move(other.m_session)),
          m_channel(std::exchange(other.m_channel, nullptr)),
          m_strand(std::move(other.m_strand)) {}
    Channel& operator=(Channel&&) = delete;
    ~Channel();

    ssh_channel get() const noexcept { return m_channel; }
    const std::shared_ptr<LibsshSession>& session() const noexcept { return m_session; }
    const asio::any_io_executor& strand() const noexcept { return m_strand; }

private:
    std::shared_ptr<LibsshSession> m_session;
    ssh_channel m_channel;
    asio::any_io_executor m_strand;
};

using ChannelReply = std::expected<std::shared_ptr<Channel>, std::string>;

struct OpenSession {
    rt::Oneshot<ChannelReply>::Sender reply;
};
struct OpenDirectTcpip {
    std::string host;
    std::uint16_t port = 0;
    rt::Oneshot<ChannelReply>::Sender reply;
};
using ConnCmd = std::variant<OpenSession, OpenDirectTcpip>;

class Connection {
public:
    // The connect road: connect_inner under a deadline (30 s unless the
    // parameters say otherwise) that stands still while the user is asked.
    static asio::awaitable<std::expected<std::shared_ptr<Connection>, SshError>> connect(
        ConnectParams params);

    Connection(std::string host, std::uint16_t port, std::string username, bool forward_agent,
               rt::Mpsc<ConnCmd>::Sender commands, rt::Task<void> task, std::shared_ptr<Connection> via)
        : m_host(std::move(host)),
          m_username(std::move(username)),
          m_commands(std::move(commands)),
          m_task(std::move(task)),
          m_via(std::move(via)),
          m_port(port),
          m_forward_agent(forward_agent) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& host() const noexcept { return m_host; }
    std::uint16_t port() const noexcept { return m_port; }
    const std::string& username() const noexcept { return m_username; }
    bool forward_agent() const noexcept { return m_forward_agent; }

    // A new session channel; the caller bounds the wait.
    asio::awaitable<std::expected<std::shared_ptr<Channel>, SshError>> open_session_channel();
    // A direct-tcpip channel from 127.0.0.1:0 to host:port; the error is the library's text.
    asio::awaitable<ChannelReply> open_direct_tcpip(std::string host, std::uint16_t port);

private:
    std::string m_host;
    std::string m_username;
    rt::Mpsc<ConnCmd>::Sender m_commands;
    rt::Task<void> m_task;
    std::shared_ptr<Connection> m_via;
    std::uint16_t m_port;
    bool m_forward_agent;
};

// One attempt without a deadline. Abandoning it (cancelling the coroutine)
// stops the attempt: nothing authenticates or is pinned afterwards.
asio::awaitable<std::expected<std::shared_ptr<Connection>, SshError>> connect_inner(ConnectParams params,
                                                                                    PauseSender pause);

}  // namespace corvane::ssh
