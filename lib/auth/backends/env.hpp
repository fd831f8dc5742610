#pragma once

// Secrets in process environment variables, read at each resolution.

#include "auth/backend.hpp"

namespace corvane::auth {

class EnvBackend final : public SecretBackend {
public:
    std::string_view kind() const noexcept override { return "env"; }
    bool supports(const SecretRef& ref) const noexcept override;
    asio::awaitable<Result<SecretString>> resolve_value(SecretRef ref) override;
    asio::awaitable<Result<void>> enroll(SecretRef ref, SecretString value) override;
};

}  // namespace corvane::auth
