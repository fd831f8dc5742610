#pragma once

// Text that must stay on one line where it is shown or written (names in the
// agent's instructions, log fields, the device list).

#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

// The first character that breaks or reorders a line: C0 and C1 controls,
// DEL, U+2028, U+2029 and the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069). Ill-formed bytes are skipped.
std::optional<char32_t> first_line_breaking_character(std::string_view text) noexcept;

// The text with each such character written as "\u" and four hex digits, and
// ill-formed bytes replaced by U+FFFD.
std::string escape_line_breaking(std::string_view text);

}  // namespace corvane::core
