#pragma once

// Shared by the SSH engine's tests.

#include <optional>
#include <string>

#include "ssh/error.hpp"

namespace corvane::ssh::test {

// The error's message, or "<succeeded>". (testing::FailsWith cannot be
// instantiated with this GoogleMock.)
template <typename R>
std::string error_text(const R& result) {
    return result ? std::string("<succeeded>") : result.error().message();
}

// The error's kind, or nothing when the call succeeded.
template <typename R>
std::optional<SshError::Kind> error_kind(const R& result) {
    return result ? std::nullopt : std::optional<SshError::Kind>(result.error().kind());
}

}  // namespace corvane::ssh::test
