#pragma once

// A session's authentication as it is attached to a request: at most one
// header, its secret in wiped memory, and the header map requests are built in.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/error.hpp"
#include "core/secret_string.hpp"

namespace corvane::api {

// One request header: the name in lower case, the value in wiped memory, and
// whether it must never be logged.
struct HeaderField {
    std::string name;
    core::SecretString value;
    bool sensitive = false;
};
using HeaderMap = std::vector<HeaderField>;

// Token characters of RFC 9110, at least one.
bool is_token(std::string_view text);
// Tab, 0x20..0x7E and 0x80..0xFF only.
bool is_header_value(std::string_view value);
// Cookie, AuthToken, X-Auth-Token and Authorization in any letter case.
bool is_sensitive_header(std::string_view name);
std::string ascii_lower(std::string_view text);
// Drops every value of `name` (lower case).
void remove_header(HeaderMap& map, std::string_view name);

class AppliedAuth {
public:
    struct None {};
    struct ApiKey {
        std::string header;
        std::string value_prefix;
        core::SecretString secret;
    };
    struct Bearer {
        core::SecretString token;
    };
    struct Basic {
        std::string username;
        core::SecretString password;
    };

    static AppliedAuth none() { return AppliedAuth(None{}); }
    static AppliedAuth bearer(core::SecretString token) { return AppliedAuth(Bearer{std::move(token)}); }
    static AppliedAuth basic(std::string username, core::SecretString password) {
        return AppliedAuth(Basic{std::move(username), std::move(password)});
    }
    // The header name is trimmed and must be a token; the secret is dropped (wiped) otherwise.
    static std::expected<AppliedAuth, ApiError> api_key(std::string_view header, std::string value_prefix,
                                                        core::SecretString secret);

    // Sets the header, replacing every value of that name; the map is left
    // alone when the value cannot be a header value.
    std::expected<void, ApiError> apply(HeaderMap& headers) const;
    std::optional<std::string> owned_header() const;
    bool is_none() const { return std::holds_alternative<None>(m_value); }

private:
    using Value = std::variant<None, ApiKey, Bearer, Basic>;
    explicit AppliedAuth(Value value) : m_value(std::move(value)) {}
    Value m_value;
};

}  // namespace corvane::api
