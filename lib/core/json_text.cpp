#include "core/json_text.hpp"

#include <charconv>

namespace corvane::core {

namespace json_text_detail {

namespace {

// The range the byte after `lead` must fall in (RFC 3629's table); the bytes
// after that are 0x80..0xBF.
struct Range {
    unsigned lo, hi;
};
Range second_byte(unsigned lead) {
    if (lead == 0xE0) return {0xA0, 0xBF};
    if (lead == 0xED) return {0x80, 0x9F};
    if (lead == 0xF0) return {0x90, 0xBF};
    if (lead == 0xF4) return {0x80, 0x8F};
    return {0x80, 0xBF};
}

std::size_t sequence_length(unsigned lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// How many bytes from s[i] form the start of a well-formed sequence.
std::size_t well_formed_prefix(std::string_view s, std::size_t i, std::size_t length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[k])); };
    std::size_t n = 1;
    while (n < length && i + n < s.size()) {
        const Range r = n == 1 ? second_byte(byte(i)) : Range{0x80, 0xBF};
        if (byte(i + n) < r.lo || byte(i + n) > r.hi) break;
        ++n;
    }
    return n;
}

}  // namespace

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(s[i]));
    if (length == 0) return 0;
    return well_formed_prefix(s, i, length) == length ? length : 0;
}

std::size_t ill_formed_length(std::string_view s, std::size_t i) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(s[i]));
    if (length == 0) return 1;
    return well_formed_prefix(s, i, length);
}

}  // namespace json_text_detail

void append_json_unsigned(std::string& out, std::uint64_t n) {
    char buf[20];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

}  // namespace corvane::core
