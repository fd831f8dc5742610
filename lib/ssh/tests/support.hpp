#pragma once

// Shared by the SSH engine's tests.

#include <string>

namespace corvane::ssh::test {

// The error's message, or "<succeeded>". (testing::FailsWith cannot be
// instantiated with this GoogleMock.)
template <typename R>
std::string error_text(const R& result) {
    return result ? std::string("<succeeded>") : result.error().message();
}

}  // namespace corvane::ssh::test
