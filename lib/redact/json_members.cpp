/*
 * Finds quoted names followed by a colon in mixed text and replaces the values of those that look
 * secret. redact_json_members scans once from left to right without building a tree; the json_scan
 * helpers tell it where literals and values end, and is_secret_member_name judges the unescaped,
 * folded name. A secret value goes to redacted_value, which hands the marker callback the
 * unescaped content and calls itself for the strings inside objects and arrays.
 */
#include "redact/json_members.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace corvane::redact {

namespace json_scan {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end of the string literal whose opening quote is at `open` (just past
// its closing quote), or nullopt when it does not close on this text.
std::optional<std::size_t> string_end(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Steps over the escaped character, so an escaped quote does not end the literal.
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        } else if (text[i] == '\n') {
            // A JSON string cannot hold a raw line break, so a stray quote in a header line does
            // not pair with one on a later line.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::uint32_t read_hex4(std::string_view s, std::size_t at, bool& ok) {
    if (at + 4 > s.size()) {
        ok = false;
        return 0;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int d = core::hex_digit_value(s[at + k]);
        if (d < 0) {
            ok = false;
            return 0;
        }
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
}

// The content of a literal (without its quotes) with its escapes undone.
std::string unescaped(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 >= body.size()) {
            out += body[i];
            continue;
        }
        const char e = body[++i];
        switch (e) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                bool ok = true;
                std::uint32_t cp = read_hex4(body, i + 1, ok);
                if (!ok) {
                    out += e;
                    break;
                }
                // Moves from the u to the last hex digit; the loop's own step then goes past it.
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < body.size() + 0 && body[i + 1] == '\\' &&
                    body[i + 2] == 'u') {
                    bool ok2 = true;
                    const std::uint32_t low = read_hex4(body, i + 3, ok2);
                    if (ok2 && low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                }
                core::append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default:
                out += e;
        }
    }
    return out;
}

// Letters and digits only, lower case: "X-Api-Key" and "api_key" are "xapikey" and "apikey".
std::string folded_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
    }
    return out;
}

// Where the value that starts at `at` ends: a string, an object or array
// (balanced, strings skipped), or a bare token.
std::size_t value_end(std::string_view text, std::size_t at) {
    const char c = text[at];
    // Returning the start position means that no complete value was found; redact_json_members
    // tests for that before it cuts anything out.
    if (c == '"') return string_end(text, at).value_or(at);
    if (c == '{' || c == '[') {
        int depth = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            if (text[i] == '"') {
                const auto end = string_end(text, i);
                if (!end) return at;
                // Lands on the closing quote, so braces and brackets inside a string never change
                // the depth.
                i = *end - 1;
            } else if (text[i] == '{' || text[i] == '[') {
                ++depth;
            } else if (text[i] == '}' || text[i] == ']') {
                // Both kinds of bracket share one depth count; whether an opener and its closer
                // are of the same kind is not checked.
                if (--depth == 0) return i + 1;
            }
        }
        return at;
    }
    std::size_t i = at;
    while (i < text.size() && !is_blank(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i;
}

// A value with its secrets replaced; `marker` takes the unescaped secret.
std::string redacted_value(std::string_view value, const ValueMarker& marker) {
    if (value.empty()) return {};
    if (value.front() == '"') {
        const std::string_view body = value.substr(1, value.size() - 2);
        // A value that already starts as a marker stays, or a second run would number the marker
        // itself as a new secret.
        if (body.empty() || body.starts_with("[REDACTED:")) return std::string(value);
        return "\"" + marker(kJsonSecretName, unescaped(body)) + "\"";
    }
    if (value.front() == '{' || value.front() == '[') {
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] != '"') {
                out += value[i];
                continue;
            }
            // A literal with a colon behind it is a member name, any other is a value: in
            // {"user":"bob"} user stays and bob is replaced.
            const auto end = string_end(value, i).value_or(value.size());
            std::size_t after = end;
            while (after < value.size() && is_blank(value[after])) ++after;
            const std::string_view literal = value.substr(i, end - i);
            // Member names stay; what they name goes.
            if (after < value.size() && value[after] == ':')
                out += literal;
            else
                out += redacted_value(literal, marker);
            i = end - 1;
        }
        return out;
    }
    // These three words reveal no secret and keep their JSON type. Any other bare token, such as
    // 1234, becomes a quoted marker, since a marker without quotes would break the JSON.
    if (value == "null" || value == "true" || value == "false") return std::string(value);
    return "\"" + marker(kJsonSecretName, value) + "\"";
}

}  // namespace json_scan

bool is_secret_member_name(std::string_view raw) {
    const std::string name = json_scan::folded_name(raw);
    if (name.empty()) return false;
    // Tested before the rules below, because public_key would otherwise match by its ending in
    // key.
    if (name.find("public") != std::string::npos) return false;
    static constexpr std::array<std::string_view, 12> kNotSecret{
        "keyid",       "keyname",  "keytype",    "keysize",  "keylength",      "tokentype",
        "tokenexpiry", "authtype", "authmethod", "authmode", "passwordexpiry", "passwordpolicy"};
    // Also ahead of the matching rules: access_token_type folds to accesstokentype, which ends in
    // tokentype and is let go although it contains token. The size test leaves keyid, with five
    // letters, to match as a whole name only.
    for (auto n : kNotSecret)
        if (name == n || (name.ends_with(n) && n.size() > 5)) return false;
    static constexpr std::array<std::string_view, 8> kExact{"pass", "pwd", "passwd", "auth",
                                                            "key",  "psk", "pin",    "sid"};
    // Compared with the whole name, since a search for parts would find auth in author and pin in
    // mapping.
    if (std::ranges::find(kExact, name) != kExact.end()) return true;
    static constexpr std::array<std::string_view, 12> kPart{
        "password", "passwd",     "passphrase", "secret",        "token",        "credential",
        "apikey",   "privatekey", "cookie",     "authorization", "presharedkey", "psk"};
    for (auto p : kPart)
        if (name.find(p) != std::string::npos) return true;
    if (name.ends_with("pass") && name != "bypass" && name != "compass") return true;
    // Endings that are secret unless the name is an ordinary word or a kind of key that protects
    // nothing, such as sort_key.
    if (name.ends_with("pwd") || name.ends_with("key") || name.ends_with("auth") ||
        name.ends_with("sessionid"))
        return name != "monkey" && !name.ends_with("hotkey") && !name.ends_with("sortkey") &&
               !name.ends_with("primarykey") && !name.ends_with("foreignkey");
    return false;
}

std::string redact_json_members(std::string_view text, const ValueMarker& marker) {
    std::string out;
    // Everything before this position is already in out. For {"pin":1234} the value runs from 7 to
    // 11: the first seven characters are appended, then the quoted marker, copied becomes 11, and
    // the closing brace follows at the end.
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        const auto end = json_scan::string_end(text, i);
        if (!end) continue;
        std::size_t colon = *end;
        while (colon < text.size() && json_scan::is_blank(text[colon])) ++colon;
        if (colon >= text.size() || text[colon] != ':') {
            // A string without a colon is no name; going on from its closing quote keeps that
            // quote from being taken for an opening one.
            i = *end - 1;
            continue;
        }
        std::size_t value_at = colon + 1;
        while (value_at < text.size() && json_scan::is_blank(text[value_at])) ++value_at;
        if (value_at >= text.size()) break;
        const std::string name = json_scan::unescaped(text.substr(i + 1, *end - i - 2));
        const std::size_t value_stop = json_scan::value_end(text, value_at);
        if (!is_secret_member_name(name) || value_stop <= value_at) {
            // Goes on at the colon, not behind the value, so that members nested in a harmless one
            // are still found, such as pin in {"user":{"pin":1}}.
            i = colon;
            continue;
        }
        out.append(text, copied, value_at - copied);
        out += json_scan::redacted_value(text.substr(value_at, value_stop - value_at), marker);
        copied = value_stop;
        // The replaced value is not scanned again; the loop's step resumes right behind it.
        i = value_stop - 1;
    }
    // A replaced value ends behind at least its name and colon, so zero means that nothing was
    // replaced.
    if (copied == 0) return std::string(text);
    out.append(text, copied);
    return out;
}

}  // namespace corvane::redact
