#pragma once

// SSH agents: which socket is dialled (SSH_AUTH_SOCK, then the 1Password
// agent for a pinned key), which identity a reference means, and a small
// client of the agent protocol (identity listing and signing).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "auth/backend.hpp"

namespace corvane::auth {

// Appended to every message about an unreachable SSH_AUTH_SOCK agent.
extern const std::string_view agent_contention_hint;

enum class AgentOrigin { ssh_auth_sock, one_password_agent };

// What to tell the user when this agent answers with no identities.
std::string_view empty_hint(AgentOrigin origin);

struct AgentIdentity {
    std::string key_blob;  // the public key (or certificate) in its SSH wire encoding
    std::string comment;
};

// The public key a fingerprint is taken of: for a certificate, the key it
// certifies; for a plain key, the blob itself. Nothing for a blob it cannot read.
std::optional<std::string> certified_key_blob(std::string_view key_blob);

// One connection to an agent, used by one task at a time.
class AgentClient {
public:
    using Socket = asio::local::stream_protocol::socket;

    explicit AgentClient(Socket socket) : m_socket(std::move(socket)) {}

    // Connects on the calling coroutine's executor.
    static asio::awaitable<std::expected<AgentClient, std::error_code>> connect(std::string path);

    asio::awaitable<std::expected<std::vector<AgentIdentity>, std::string>> request_identities();
    // The signature blob; `flags` selects the RSA hash (agent_protocol::rsa_sha2_256 or rsa_sha2_512).
    asio::awaitable<std::expected<std::string, std::string>> sign(std::string_view key_blob,
                                                                  std::string_view data,
                                                                  std::uint32_t flags = 0);

    Socket& socket() noexcept { return m_socket; }
    Socket into_socket() && { return std::move(m_socket); }

private:
    asio::awaitable<std::expected<std::string, std::string>> exchange(std::string request);

    Socket m_socket;
};

// HOME/.1password/agent.sock, when HOME is set and something exists there.
std::optional<std::filesystem::path> onepassword_socket_path();

// A byte stream to the SSH_AUTH_SOCK agent, for callers that relay the agent
// protocol rather than speak it.
asio::awaitable<Result<AgentClient::Socket>> open_agent_byte_stream();

// The public key of the first identity whose fingerprint (SHA256 or SHA512, as
// the pin says) equals the pin.
Result<std::string> find_by_fingerprint(const std::vector<AgentIdentity>& identities, std::string_view pin);

// "SHA256:<base64>" / "SHA512:<base64>" of a public key's wire encoding.
std::string key_fingerprint(std::string_view key_blob, std::string_view algorithm = "SHA256");

// An agent connection with the identity chosen for one reference.
class SshAgentSession {
public:
    // SSH_AUTH_SOCK first; for a pinned reference, after any failure there, the
    // 1Password agent socket.
    static asio::awaitable<Result<SshAgentSession>> open(std::optional<std::string> pin);
    static asio::awaitable<Result<SshAgentSession>> select(AgentClient client, std::optional<std::string> pin,
                                                           AgentOrigin origin);

    // The chosen identity's public key (for a certificate, the certified key).
    const std::string& public_key() const noexcept { return m_public_key; }
    // The blob the agent listed, which is what a sign request names.
    const std::string& identity_blob() const noexcept { return m_identity_blob; }
    AgentOrigin origin() const noexcept { return m_origin; }

    asio::awaitable<std::expected<std::string, std::string>> sign(std::string_view data,
                                                                  std::uint32_t flags = 0) {
        return m_client.sign(m_identity_blob, data, flags);
    }
    asio::awaitable<std::expected<std::vector<AgentIdentity>, std::string>> identities() {
        return m_client.request_identities();
    }

    AgentClient into_inner() && { return std::move(m_client); }

private:
    SshAgentSession(AgentClient client, std::string identity_blob, std::string public_key, AgentOrigin origin)
        : m_client(std::move(client)),
          m_identity_blob(std::move(identity_blob)),
          m_public_key(std::move(public_key)),
          m_origin(origin) {}

    AgentClient m_client;
    std::string m_identity_blob;
    std::string m_public_key;
    AgentOrigin m_origin;
};

}  // namespace corvane::auth
