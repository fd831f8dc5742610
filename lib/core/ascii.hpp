#pragma once

// ASCII white space, for texts whose syntax names it (HTTP methods and
// header lines, configuration words); what people type is trimmed of Unicode
// white space instead (`trim_unicode_space`).

#include <string_view>

namespace corvane::core {

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The value of a hexadecimal digit, either case; -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view trim_ascii_space(std::string_view s) noexcept {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace corvane::core
