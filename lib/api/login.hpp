#pragma once

// Credentials in a user's request: refusing them in a URL path, and filling
// the login placeholders "{{username}}" and "{{password}}" of a session that
// logs in with a user name and password.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "core/secret_string.hpp"

namespace corvane::api {

inline constexpr std::string_view username_placeholder = "{{username}}";
inline constexpr std::string_view password_placeholder = "{{password}}";

// Refuses a path holding a placeholder whose name has a credential word
// (password, secret, psk, pin, …).
std::expected<void, std::string> reject_credential_in_path(std::string_view path);

struct LoginPlan {
    bool username = false;
    bool password = false;
    bool operator==(const LoginPlan&) const = default;
};

// Which placeholders the header values and the body use; the path is checked first.
std::expected<LoginPlan, std::string> login_substitution_plan(std::string_view path,
                                                              const HeaderPairs& headers,
                                                              const std::optional<std::string>& body);

// Fills both placeholders in one pass (a filled value is never scanned again).
// In a JSON body the values are escaped as JSON string content, in a form
// body percent-encoded; header values take them as they are. Without a
// password "{{password}}" stays.
void apply_login_substitution(std::string_view username, const core::SecretString* password,
                              HeaderPairs& headers, std::optional<std::string>& body);

}  // namespace corvane::api
