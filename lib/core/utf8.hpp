#pragma once

// UTF-8 checks for text that reaches users (paths in messages, file contents).

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::core {

// Offset of the first byte that does not begin a well-formed UTF-8 sequence
// (an incomplete sequence at the end counts as ill-formed); the size when the
// whole text is valid.
std::size_t utf8_valid_up_to(std::string_view text) noexcept;

// Writes the UTF-8 form of a code point (at most U+10FFFF, so at most four
// bytes) at `out`; returns the end of what it wrote.
inline char* put_utf8(char* out, char32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
    char bytes[4];
    out.append(bytes, put_utf8(bytes, cp));
}

// The text with every maximal ill-formed subsequence replaced by one U+FFFD,
// the Unicode "substitution of maximal subparts" practice.
std::string utf8_lossy(std::string_view text);

// The text without leading and trailing Unicode white space (White_Space=yes:
// ASCII tab to carriage return and space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode_space(std::string_view text) noexcept;

// In double quotes, with backslashes before quotes and backslashes and escape
// sequences for control characters (C0, DEL and C1); ill-formed bytes show as
// U+FFFD. How refusals show a name or a value the user gave.
std::string quote_text(std::string_view text);
// How quote_text writes one control character: "\0", "\t", "\n", "\r", or
// "\u{1b}" and the like.
std::string escape_control(char32_t cp);

}  // namespace corvane::core
