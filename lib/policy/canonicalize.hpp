#pragma once

// The one canonical form of a command line: trimmed, NFC, fully lower-cased,
// words joined by single spaces, the first word replaced by its alias.

#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::policy {

using AliasMap = std::unordered_map<std::string, std::string>;

std::string canonicalize(std::string_view command, const AliasMap& aliases);

// As above, and the first word of every stage after a `|` replaced by its
// pipe alias (`ex` is `exclude`); stages are joined by " | ".
std::string canonicalize(std::string_view command, const AliasMap& aliases, const AliasMap& pipe_aliases);

// The form that is shown and sent: the canonical form with the case of every
// word kept except the command and stage verbs. Lower-cased, it is exactly
// what `canonicalize` gives, so what is judged is what is sent.
std::string sendable_form(std::string_view command, const AliasMap& aliases, const AliasMap& pipe_aliases);

// The Unicode default full lower-case mapping (a capital sigma at the end of a
// word becomes the final sigma); nothing else changes.
std::string lower_unicode(std::string_view text);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

}  // namespace corvane::policy
