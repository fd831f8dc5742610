#include <cstdint>
#include <string>
#include <string_view>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "toml_edit/detail/model.hpp"
#include "toml_edit/detail/text.hpp"

namespace corvane::toml_edit::detail {
namespace {

std::uint32_t hex_value(std::string_view s) {
    std::uint32_t v = 0;
    for (char c : s) v = v << 4 | static_cast<std::uint32_t>(core::hex_digit_value(c));
    return v;
}

// Length of a non-ASCII blank (U+00A0, U+1680, U+180E, U+2000-U+200B, U+202F,
// U+205F, U+2060, U+3000, U+FEFF) at i, or 0. toml++, which the application
// reads values with, skips these after a line-ending backslash as well as
// spaces and tabs; decoding the same way keeps both readings equal.
std::size_t unicode_blank_length(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
    };
    const unsigned a = at(0);
    const unsigned b = at(1);
    const unsigned c = at(2);
    if (a == 0xC2 && b == 0xA0) return 2;
    if (a == 0xE1 && ((b == 0x9A && c == 0x80) || (b == 0xA0 && c == 0x8E))) return 3;
    if (a == 0xE2 && b == 0x80 && (c <= 0x8B || c == 0xAF)) return 3;
    if (a == 0xE2 && b == 0x81 && (c == 0x9F || c == 0xA0)) return 3;
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
    if (a == 0xEF && b == 0xBB && c == 0xBF) return 3;
    return 0;
}

// The body of a basic string (between the delimiters), escapes resolved.
std::string decode_basic(std::string_view body, bool multi_line) {
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        const char c = body[i];
        if (c == '\r' && multi_line && i + 1 < body.size() && body[i + 1] == '\n') {
            // Line endings read as "\n" whatever the file uses, as toml++ reads them.
            out += '\n';
            i += 2;
            continue;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        const char e = i + 1 < body.size() ? body[i + 1] : '\0';
        if (multi_line && (is_ws(e) || e == '\n' || e == '\r')) {
            // A line-ending backslash swallows the line ending and the blank
            // space up to the next visible character.
            i += 1;
            while (i < body.size()) {
                if (is_ws(body[i]) || body[i] == '\n' || body[i] == '\r') {
                    ++i;
                } else if (const std::size_t n = unicode_blank_length(body, i); n > 0) {
                    i += n;
                } else {
                    break;
                }
            }
            continue;
        }
        switch (e) {
            case 'b':
                out += '\b';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'f':
                out += '\f';
                break;
            case 'r':
                out += '\r';
                break;
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'u':
                core::append_utf8(out, hex_value(body.substr(i + 2, 4)));
                i += 6;
                continue;
            case 'U':
                core::append_utf8(out, hex_value(body.substr(i + 2, 8)));
                i += 10;
                continue;
            default:
                out += e;
                break;
        }
        i += 2;
    }
    return out;
}

std::string decode_literal_multi_line(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
        out += body[i];
    }
    return out;
}

// A newline right after the opening delimiter is not part of the string.
std::string_view trim_first_newline(std::string_view body) {
    if (body.starts_with("\r\n")) return body.substr(2);
    if (body.starts_with("\n")) return body.substr(1);
    return body;
}

}  // namespace

std::string decode_string(std::string_view raw, ValueKind kind) {
    switch (kind) {
        case ValueKind::basic_string:
            return decode_basic(raw.substr(1, raw.size() - 2), false);
        case ValueKind::literal_string:
            return std::string(raw.substr(1, raw.size() - 2));
        case ValueKind::multi_line_basic_string:
            return decode_basic(trim_first_newline(raw.substr(3, raw.size() - 6)), true);
        case ValueKind::multi_line_literal_string:
            return decode_literal_multi_line(trim_first_newline(raw.substr(3, raw.size() - 6)));
        default:
            return {};
    }
}

std::string decode_key(std::string_view raw) {
    if (raw.empty()) return {};
    if (raw[0] == '"') return decode_basic(raw.substr(1, raw.size() - 2), false);
    if (raw[0] == '\'') return std::string(raw.substr(1, raw.size() - 2));
    return std::string(raw);
}

}  // namespace corvane::toml_edit::detail
