#pragma once

// JSON text written straight from typed values, for replies too large to build
// as a tree first, and for bodies that hold a secret (written into a
// SecretString, never through a tree). The text is byte for byte what dumping
// the same value as Json writes compactly with UTF-8 kept as is and invalid
// UTF-8 replaced by U+FFFD (`dump(-1, ' ', false, error_handler_t::replace)`).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane::core {

namespace json_text_detail {

// The length of the well-formed UTF-8 sequence starting at s[i] (RFC 3629:
// no overlong forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i);
// Of an ill-formed sequence at s[i]: how many bytes one U+FFFD stands for
// (the lead byte and the continuation bytes that still fitted), at least 1.
std::size_t ill_formed_length(std::string_view s, std::size_t i);

// Whether any of eight bytes needs more than a copy: below 0x20, a quote, a
// backslash, or non-ASCII. Bulk text (a body of megabytes) is mostly none.
inline bool word_needs_care(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

}  // namespace json_text_detail

// Appends the text of `s` as it stands between the quotes of a JSON string.
// `out` is a std::string or a SecretString: anything with append(string_view).
template <class Out>
void append_json_escaped(Out& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    using namespace json_text_detail;
    std::size_t i = 0;
    while (i < s.size()) {
        // The run of bytes that need no escape is copied whole.
        std::size_t run = i;
        while (run + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + run, sizeof w);
            if (word_needs_care(w)) break;
            run += 8;
        }
        while (run < s.size()) {
            const auto c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++run;
        }
        out.append(s.substr(i, run - i));
        i = run;
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            if (const std::size_t n = utf8_sequence(s, i)) {
                out.append(s.substr(i, n));
                i += n;
            } else {
                out.append(std::string_view("\xEF\xBF\xBD"));
                i += ill_formed_length(s, i);
            }
            continue;
        }
        switch (c) {
            case '"':
                out.append(std::string_view("\\\""));
                break;
            case '\\':
                out.append(std::string_view("\\\\"));
                break;
            case '\b':
                out.append(std::string_view("\\b"));
                break;
            case '\t':
                out.append(std::string_view("\\t"));
                break;
            case '\n':
                out.append(std::string_view("\\n"));
                break;
            case '\f':
                out.append(std::string_view("\\f"));
                break;
            case '\r':
                out.append(std::string_view("\\r"));
                break;
            default: {
                const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(std::string_view(escaped, sizeof escaped));
            }
        }
        ++i;
    }
}

// Appends `s` as a JSON string, quotes included.
template <class Out>
void append_json_string(Out& out, std::string_view s) {
    out.append(std::string_view("\""));
    append_json_escaped(out, s);
    out.append(std::string_view("\""));
}

void append_json_unsigned(std::string& out, std::uint64_t n);

// A record field's value: text, an unsigned number or a boolean; an empty
// optional as null.
template <class T>
void append_json_value(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>)
        out += value ? "true" : "false";
    else if constexpr (std::is_unsigned_v<T>)
        append_json_unsigned(out, value);
    else
        append_json_string(out, std::string_view(value));
}

template <class T>
void append_json_value(std::string& out, const std::vector<T>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        append_json_value(out, values[i]);
    }
    out += ']';
}

template <class T>
void append_json_value(std::string& out, const std::optional<T>& value) {
    if (value)
        append_json_value(out, *value);
    else
        out += "null";
}

}  // namespace corvane::core
