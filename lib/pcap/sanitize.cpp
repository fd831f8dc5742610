/*
 * Turns control, invisible and direction-changing characters into dots and cuts long results.
 * strip_controls repairs the encoding first, because strip_valid and its helpers trust each lead
 * byte they meet. field and long_field clamp afterwards, so the cut counts characters of the
 * repaired text.
 */
#include "pcap/sanitize.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace corvane::pcap {

namespace {

// Tab, line feed and carriage return fall in the first range, so they become dots too.
bool replaced(std::uint32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Length of the UTF-8 sequence its lead byte announces; the text is valid.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Joins the payload bits of one sequence: E2 80 AE gives 0x2000 | 0x000 | 0x2E = U+202E.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]));
    };
    switch (n) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

std::string strip_valid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequence_length(static_cast<unsigned char>(text[i]));
        if (replaced(decode(text, i, n)))
            out += '.';
        else
            out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace

std::string strip_controls(std::string_view text) {
    if (core::utf8_valid_up_to(text) == text.size()) return strip_valid(text);
    return strip_valid(core::utf8_lossy(text));
}

// Needs valid UTF-8, as the position moves by lead byte. With n = 2, "ab" comes back whole, while
// "abc" reaches chars == 2 with a byte left and becomes "ab…"; the ellipsis comes on top of n.
std::string clamp(std::string_view text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (chars == n) return std::string(text.substr(0, i)) + "\u2026";
        i += sequence_length(static_cast<unsigned char>(text[i]));
        ++chars;
    }
    return std::string(text);
}

std::string field(std::string_view text) {
    return clamp(strip_controls(text), 256);
}

std::string long_field(std::string_view text) {
    return clamp(strip_controls(text), 1024);
}

}  // namespace corvane::pcap
