#pragma once

// The one place that calls libssh's key decoder.

#include <libssh/libssh.h>

#include <expected>
#include <memory>
#include <type_traits>

#include "core/secret_string.hpp"

namespace corvane::auth::libssh {

struct KeyFree {
    void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};
// A decoded private key, owned.
using PrivateKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

enum class DecodeFailure {
    needs_passphrase,  // encrypted, and no passphrase was given
    failed,            // anything else, a wrong passphrase included
};

// OpenSSH and PEM encodings; `passphrase` may be null.
std::expected<PrivateKey, DecodeFailure> decode_private_key(const core::SecretString& text,
                                                            const core::SecretString* passphrase);

}  // namespace corvane::auth::libssh
