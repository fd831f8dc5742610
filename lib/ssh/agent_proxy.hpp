#pragma once

// The agent libssh asks during public-key authentication with an agent
// secret: served over a socket pair, it lists only the chosen identity and
// passes signing on to our agent client.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "auth/agent.hpp"

namespace corvane::ssh {

// Serves until the peer closes or sends a malformed frame. A SHA-1 RSA
// signature (an RSA key and no rsa-sha2 flag) is refused unless `allow_sha1`.
asio::awaitable<void> serve_agent_proxy(asio::local::stream_protocol::socket socket,
                                        auth::SshAgentSession& agent, bool is_rsa, bool allow_sha1);

}  // namespace corvane::ssh
