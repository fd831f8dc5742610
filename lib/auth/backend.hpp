#pragma once

// The interface every credential backend implements. Backends are shared
// between tasks and hold no state beyond what construction fixed (and their
// availability slot).

#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "auth/error.hpp"
#include "core/inventory/secret_ref.hpp"
#include "core/secret_string.hpp"

namespace corvane::auth {

using core::SecretString;
using core::inventory::SecretRef;

template <class T>
using Result = std::expected<T, BackendError>;

class SecretBackend {
public:
    virtual ~SecretBackend() = default;

    // "ssh_agent", "ssh_key", "op", "keyring" or "env".
    virtual std::string_view kind() const noexcept = 0;
    virtual bool supports(const SecretRef& ref) const noexcept = 0;
    virtual asio::awaitable<Result<SecretString>> resolve_value(SecretRef ref) = 0;
    // Owns `value` and wipes it on every path.
    virtual asio::awaitable<Result<void>> enroll(SecretRef ref, SecretString value) = 0;
};

}  // namespace corvane::auth
