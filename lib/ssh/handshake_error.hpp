#pragma once

// What libssh's error text after a failed handshake means for the user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/error.hpp"

namespace corvane::ssh {

// The disconnect reason's name as RFC 4253 numbers them (1 to 15).
std::string_view disconnect_reason_name(int code);

// A failed handshake as the user is told about it: the error the check left
// behind first, else the library's error text mapped.
SshError classify_handshake_error(const std::string& library_error, const std::string& host,
                                  std::uint16_t port, std::optional<SshError>& captured);

}  // namespace corvane::ssh
