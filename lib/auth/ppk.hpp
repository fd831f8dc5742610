#pragma once

// PuTTY's private-key files (.ppk, formats 2 and 3), read by us because the
// SSH library cannot: the key inside is checked against the file's MAC and
// handed on as an unencrypted OpenSSH key text, held only in wiped memory.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/secret_string.hpp"

namespace corvane::auth::ppk {

// Bounds on what a file may ask of us. A hostile file must not make the
// reader allocate gigabytes or spin for minutes; puttygen's own defaults
// (8 MiB, a few passes, one lane) sit far below them.
inline constexpr std::uint32_t max_argon2_memory_kib = 256 * 1024;
// Memory times passes: 4 GiB of block work, a few seconds at most.
inline constexpr std::uint64_t max_argon2_work_kib = 4ULL * 1024 * 1024;
inline constexpr std::uint32_t max_argon2_parallelism = 16;
inline constexpr std::size_t max_argon2_salt_bytes = 64;
// A 16384-bit RSA key takes about 110 lines of 64 characters.
inline constexpr std::uint32_t max_lines = 1024;

enum class Failure {
    needs_passphrase,  // encrypted, and no passphrase was given
    wrong_passphrase,  // the MAC of the decrypted key does not match
    malformed,         // anything else; the reason says what
};

// Why a key file cannot be read; the message is the reason of a malformed one.
class Error {
public:
    Error(Failure kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    Failure kind() const noexcept { return m_kind; }
    const std::string& message() const noexcept { return m_message; }

private:
    Failure m_kind;
    std::string m_message;
};

// After leading whitespace, the text begins with the .ppk header.
bool looks_like_ppk(std::string_view text);

// The key as an unencrypted "OPENSSH PRIVATE KEY" text. `passphrase` may be
// null; it is not used for an unencrypted file.
std::expected<core::SecretString, Error> to_openssh(std::string_view text,
                                                    const core::SecretString* passphrase);

}  // namespace corvane::auth::ppk
