#pragma once

// The age file format (version 1) with one passphrase (scrypt) recipient, in
// its binary form: what session exports are encrypted with, readable by the
// age tool.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/secret_string.hpp"

namespace corvane::age {

class AgeError {
public:
    enum class Kind {
        malformed,         // the file is not an age file we can read
        not_passphrase,    // encrypted to something other than one passphrase
        work_factor,       // the scrypt work factor is above what we accept
        wrong_passphrase,  // or a damaged header: the file key did not unwrap
        damaged,           // the header or the payload failed authentication
        crypto,            // the crypto library failed
    };

    AgeError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind kind() const noexcept { return m_kind; }
    std::string message() const;

private:
    Kind m_kind;
    std::string m_detail;
};

// The age tool's default.
inline constexpr unsigned default_work_factor = 18;
// Above this the key derivation needs more than 4 GiB; the age tool refuses too.
inline constexpr unsigned max_work_factor = 22;

// Blocks for the key derivation (about a second at the default work factor):
// run it off the runtime's workers.
std::expected<std::string, AgeError> encrypt_with_passphrase(std::string_view plaintext,
                                                             const core::SecretString& passphrase,
                                                             unsigned work_factor = default_work_factor);

std::expected<std::string, AgeError> decrypt_with_passphrase(
    std::string_view file, const core::SecretString& passphrase,
    unsigned max_accepted_work_factor = max_work_factor);

}  // namespace corvane::age
