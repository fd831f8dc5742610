#pragma once

// The SSH agent wire protocol (draft-miller-ssh-agent): message numbers and
// signature flags, for the client that talks to the user's agent and for the
// proxy that serves libssh.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ssh_wire.hpp"

namespace corvane::auth::agent_protocol {

inline constexpr std::uint8_t failure = 5;
inline constexpr std::uint8_t request_identities = 11;
inline constexpr std::uint8_t identities_answer = 12;
inline constexpr std::uint8_t sign_request = 13;
inline constexpr std::uint8_t sign_response = 14;

// Sign-request flags choosing the RSA hash; neither means SHA-1.
inline constexpr std::uint32_t rsa_sha2_256 = 2;
inline constexpr std::uint32_t rsa_sha2_512 = 4;

// The reference agent's own bound on a message.
inline constexpr std::uint32_t max_message = 256 * 1024;

// The length before every message.
inline constexpr std::size_t frame_header = 4;

// The wire values of its messages.
using core::ssh_wire::put_string;
using core::ssh_wire::put_u32;
using Reader = core::ssh_wire::Reader;

}  // namespace corvane::auth::agent_protocol
