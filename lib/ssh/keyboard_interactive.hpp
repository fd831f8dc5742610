#pragma once

// The keyboard-interactive exchange (RFC 4256), for the interactive method
// and for the password method's fallback alike.

#include <cstdint>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "core/secret_string.hpp"
#include "ssh/connection.hpp"

namespace corvane::ssh {

// Who answers a round the stored password cannot, and the deadline to pause
// while they do.
struct KbiAsker {
    const std::string& host;
    std::uint16_t port = 0;
    const std::string& username;
    rt::Mpsc<KbiPromptRequest>::Sender& prompts;
    const PauseSender& pause;
};

// Rounds until the server's verdict, which is libssh's result code
// (SSH_AUTH_SUCCESS, SSH_AUTH_DENIED or SSH_AUTH_PARTIAL). With a stored
// password, the rounds that ask only for a password are answered with it and
// any other question goes to the user; without, every round with prompts does.
asio::awaitable<std::expected<int, SshError>> keyboard_interactive(LibsshSession& session,
                                                                   const KbiAsker& asker,
                                                                   const core::SecretString* stored_password);

}  // namespace corvane::ssh
