#pragma once

// The one canonical form of a command line: trimmed, NFC, fully lower-cased,
// words joined by single spaces, the first word replaced by its alias.

#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::policy {

using AliasMap = std::unordered_map<std::string, std::string>;

std::string canonicalize(std::string_view command, const AliasMap& aliases);

// The Unicode default full lower-case mapping (a capital sigma at the end of a
// word becomes the final sigma); nothing else changes.
std::string lower_unicode(std::string_view text);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

}  // namespace corvane::policy
