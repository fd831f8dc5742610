/*
 * Resolves a secret by reading the named environment variable at the moment of the request, with
 * nothing cached, and refuses to store one.
 */
#include "auth/backends/env.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::auth {

bool EnvBackend::supports(const SecretRef& ref) const noexcept {
    return std::holds_alternative<core::inventory::secret::Env>(ref.value());
}

asio::awaitable<Result<SecretString>> EnvBackend::resolve_value(SecretRef ref) {
    const auto* env = std::get_if<core::inventory::secret::Env>(&ref.value());
    if (!env) co_return std::unexpected(BackendError::unsupported("env", "resolve_value (wrong kind)"));
    const char* value = std::getenv(env->var.c_str());
    // A name with a NUL byte cannot name a variable.
    if (!value || env->var.find('\0') != std::string::npos)
        co_return std::unexpected(BackendError::no_entry("env"));
    // A variable set to empty text gets this far, since getenv returns null only for an unset one.
    // Its valid length 0 equals its size 0, so the result is an empty secret, not no_entry.
    const std::string_view text(value);
    if (core::utf8_valid_up_to(text) != text.size())
        co_return std::unexpected(
            BackendError::resolve_failed(fmt::format("env var '{}' is not valid UTF-8", env->var)));
    co_return SecretString(text);
}

asio::awaitable<Result<void>> EnvBackend::enroll(SecretRef, SecretString value) {
    value.clear();
    co_return std::unexpected(BackendError::unsupported("env", "enroll"));
}

}  // namespace corvane::auth
