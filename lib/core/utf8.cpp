/*
 * Validates, repairs, trims and escapes UTF-8 text without relying on the input being well-formed.
 * One decoder step judges the sequence at an offset and reports how many bytes to move on, and the
 * validating, repairing and line-escaping loops all advance by its answer. Code points are decoded
 * only after that step has accepted the sequence. Quoting repairs the text first, so its own loop
 * can work byte by byte.
 */
#include "core/utf8.hpp"
#include "core/one_line.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/ascii.hpp"

namespace corvane::core {

namespace {

// Length of the well-formed sequence at text[pos], or 0 when it is ill-formed;
// `consumed` then holds the length of its maximal subpart (at least 1).
std::size_t sequence_at(std::string_view text, std::size_t pos, std::size_t& consumed) noexcept {
    // The cast matters: a plain char may be signed, and bytes from 0x80 up would then compare as
    // negative.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    consumed = 1;
    if (lead < 0x80) return 1;

    // Unicode table 3-7: the allowed range of the second byte depends on the lead.
    std::size_t length = 0;
    // These bounds hold for the second byte only; the loop widens them again for the bytes after
    // it.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Below 0xA0 an E0 sequence would be an overlong form; above 0x9F an ED sequence would
        // encode a surrogate.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // Likewise F0 needs at least 0x90 to reach U+10000, and F4 at most 0x8F to stay within
        // U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) return 0;
        const unsigned char b = byte(pos + i);
        if (b < low || b > high) return 0;
        low = 0x80;
        high = 0xBF;
        // Counts only accepted bytes: for E2 82 41 the result is 0 with `consumed` at 2, so 41 is
        // read afresh as "A".
        consumed = i + 1;
    }
    return length;
}

constexpr std::string_view wide_spaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// Needs a non-zero `length` from sequence_at, as nothing is checked here. E2 82 AC gives 0x2, then
// 0x82, then 0x20AC.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t length) noexcept {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (length == 1) return lead;
    char32_t c = lead & (0xFFu >> (length + 1));
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3Fu);
    return c;
}

// Besides controls and the line and paragraph separators, this covers the bidirectional marks,
// embeddings, overrides and isolates, which can reorder how a line is displayed.
bool breaks_line(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E ||
           c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) noexcept {
    // Repeats until a pass removes nothing, since ASCII and wide spaces may alternate at either
    // end. The result is a view into the caller's text.
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        if (is_ascii_space(text.front())) {
            text.remove_prefix(1);
            trimmed = true;
        }
        if (!text.empty() && is_ascii_space(text.back())) {
            text.remove_suffix(1);
            trimmed = true;
        }
        // Every wide space starts and ends with a byte above ASCII.
        const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
        if (text.empty() || (ascii(text.front()) && ascii(text.back()))) continue;
        for (std::string_view space : wide_spaces) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                trimmed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                trimmed = true;
            }
        }
    }
    return text;
}

std::size_t utf8_valid_up_to(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Runs of ASCII, most of what devices and APIs send, are passed over
        // a word at a time.
        while (pos + 8 <= text.size()) {
            std::uint64_t word;
            // memcpy because `pos` need not be aligned for a 64-bit load. The mask tests the top
            // bit of all eight bytes, so byte order does not matter.
            std::memcpy(&word, text.data() + pos, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            pos += 8;
        }
        // sequence_at reads the byte at `pos`, so the end must be caught here when the word loop
        // lands on it.
        if (pos == text.size()) break;
        std::size_t consumed = 0;
        const std::size_t length = sequence_at(text, pos, consumed);
        if (length == 0) return pos;
        pos += length;
    }
    return pos;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t valid = pos + utf8_valid_up_to(text.substr(pos));
        out.append(text.substr(pos, valid - pos));
        if (valid == text.size()) break;
        std::size_t consumed = 0;
        // Called again only for `consumed`, which is at least 1, so the loop moves forward even on
        // a lone bad byte.
        sequence_at(text, valid, consumed);
        out.append("\xEF\xBF\xBD");
        pos = valid + consumed;
    }
    return out;
}

std::optional<char32_t> first_line_breaking_character(std::string_view text) noexcept {
    std::size_t consumed = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += consumed) {
        const std::size_t length = sequence_at(text, pos, consumed);
        // `consumed` is set for ill-formed input too, so the loop's step skips the bad bytes.
        if (length == 0) continue;
        const char32_t c = decode_at(text, pos, length);
        if (breaks_line(c)) return c;
    }
    return std::nullopt;
}

std::string escape_line_breaking(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t consumed = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += consumed) {
        const std::size_t length = sequence_at(text, pos, consumed);
        if (length == 0) {
            out += "\uFFFD";
            continue;
        }
        const char32_t c = decode_at(text, pos, length);
        if (breaks_line(c))
            out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(c));
        else
            out.append(text.substr(pos, length));
    }
    return out;
}

std::string escape_control(char32_t cp) {
    switch (cp) {
        case U'\0':
            return "\\0";
        case U'\t':
            return "\\t";
        case U'\n':
            return "\\n";
        case U'\r':
            return "\\r";
        default:
            return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
}

std::string quote_text(std::string_view raw) {
    // After the repair, a C2 byte is always a lead followed by its continuation byte, which the C1
    // test below depends on.
    const std::string text = utf8_lossy(raw);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                // Continues the for loop, so the character is not appended a second time below.
                continue;
            case '\\':
                out += "\\\\";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += escape_control(c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // A C1 control, U+0080 to U+009F.
            out += escape_control(static_cast<unsigned char>(text[i + 1]));
            // The second byte equals the code point (C2 85 is U+0085) and is already written, so
            // it is skipped.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace corvane::core
