#pragma once

// Key-aware redaction of JSON text (API bodies and API session exchanges,
// which mix header lines and JSON): the value of every member whose name is
// password-like is replaced, the name compared after its escapes are undone
// and case folded, so "Pass\u0077ord" is a password as much as "password".

#include <string>
#include <string_view>

#include "redact/values.hpp"

namespace corvane::redact {

inline constexpr std::string_view kJsonSecretName = "api-json-secret";

// Whether a member of this (unescaped) name holds a secret: pass, pwd,
// passwd, auth, key, cookie, authorization, token, secret, credential(s),
// psk and the names built on them; never a public key, a key's id or type.
bool is_secret_member_name(std::string_view name);

// Replaces the values of secret members: a string's content inside its
// quotes, a number or literal by a quoted marker, and every string inside an
// object or array value. Text that is not JSON is left as it is.
std::string redact_json_members(std::string_view text, const ValueMarker& marker);

}  // namespace corvane::redact
