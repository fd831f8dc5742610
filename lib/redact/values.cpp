#include "redact/values.hpp"

#include <algorithm>
#include <atomic>

#include "core/json_text.hpp"

namespace corvane::redact {

namespace value_scan {

constexpr std::string_view kMarkerOpen = "[REDACTED:";
// Longer than any marker the redactors write.
constexpr std::size_t kMarkerReach = 96;

bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether a CSI sequence (ESC '[' parameters final) ends right before `at`.
bool control_sequence_before(std::string_view text, std::size_t at) {
    if (at == 0) return false;
    const auto last = static_cast<unsigned char>(text[at - 1]);
    if (last < 0x40 || last > 0x7E) return false;
    std::size_t i = at - 1;
    for (std::size_t steps = 0; i > 0 && steps < 32; ++steps) {
        --i;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '[') return i > 0 && text[i - 1] == '\x1b';
        if (c < 0x20 || c > 0x3F) return false;
    }
    return false;
}

// The end of the marker that `at` stands inside, or npos.
std::size_t inside_marker(std::string_view text, std::size_t at) {
    const std::size_t from = at > kMarkerReach ? at - kMarkerReach : 0;
    const std::size_t open = text.substr(from, at - from + 1).rfind(kMarkerOpen);
    if (open == std::string_view::npos) return std::string_view::npos;
    const std::size_t close = text.find(']', from + open);
    if (close == std::string_view::npos || close < at) return std::string_view::npos;
    return close;
}

bool at_token(std::string_view text, std::size_t at, std::size_t length) {
    const std::string_view value = text.substr(at, length);
    if (is_word(value.front()) && at > 0 && is_word(text[at - 1]) && !control_sequence_before(text, at))
        return false;
    const std::size_t end = at + length;
    if (is_word(value.back()) && end < text.size() && is_word(text[end])) return false;
    return true;
}

}  // namespace value_scan

bool replace_values(std::string& text, std::span<const NamedValue> values, const ValueMarker& marker,
                    ValueBounds bounds) {
    std::vector<NamedValue> order(values.begin(), values.end());
    std::ranges::stable_sort(order,
                             [](const auto& a, const auto& b) { return a.value.size() > b.value.size(); });
    bool changed = false;
    std::string out;
    for (const auto& v : order) {
        if (v.value.empty()) continue;
        if (text.find(v.value) == std::string::npos) continue;
        out.clear();
        out.reserve(text.size());
        std::string marked;
        std::size_t copied = 0;
        std::size_t from = 0;
        for (;;) {
            const std::size_t at = text.find(v.value, from);
            if (at == std::string::npos) break;
            if (const std::size_t close = value_scan::inside_marker(text, at);
                close != std::string_view::npos) {
                from = close + 1;
                continue;
            }
            if (bounds == ValueBounds::token && !value_scan::at_token(text, at, v.value.size())) {
                from = at + 1;
                continue;
            }
            if (marked.empty()) marked = marker(v.name, v.value);
            out.append(text, copied, at - copied);
            out += marked;
            copied = at + v.value.size();
            from = copied;
            changed = true;
        }
        if (copied == 0) continue;
        out.append(text, copied);
        std::swap(text, out);
    }
    // The other buffer held a copy of secrets: wipe it before it goes.
    std::fill(out.begin(), out.end(), '\0');
    return changed;
}

std::string json_escaped(std::string_view value) {
    std::string out;
    core::append_json_escaped(out, value);
    return out;
}

std::string url_encoded(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0xF];
        }
    }
    return out;
}

std::string base64_of(std::string_view value) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= value.size(); i += 3) {
        const std::uint32_t n = (static_cast<unsigned char>(value[i]) << 16) |
                                (static_cast<unsigned char>(value[i + 1]) << 8) |
                                static_cast<unsigned char>(value[i + 2]);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += table[(n >> 6) & 63];
        out += table[n & 63];
    }
    const std::size_t rest = value.size() - i;
    if (rest > 0) {
        std::uint32_t n = static_cast<unsigned char>(value[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(value[i + 1]) << 8;
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += rest == 2 ? table[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

KnownSecrets& KnownSecrets::process() {
    static KnownSecrets instance;
    return instance;
}

void KnownSecrets::remember(std::string_view name, std::string_view value,
                            std::optional<std::string_view> user) {
    if (value.empty()) return;
    std::vector<std::string> forms{std::string(value), json_escaped(value), url_encoded(value)};
    // A form with "+" for blanks, as HTML forms send them.
    std::string plus = url_encoded(value);
    for (std::size_t at = 0; (at = plus.find("%20", at)) != std::string::npos;) plus.replace(at, 3, "+");
    forms.push_back(std::move(plus));
    if (user) forms.push_back(base64_of(std::string(*user) + ":" + std::string(value)));
    std::lock_guard lock(m_mutex);
    for (auto& form : forms) {
        const bool known =
            std::ranges::any_of(m_entries, [&](const Entry& e) { return e.value.view() == form; });
        if (!known && m_entries.size() < kMaxValues)
            m_entries.push_back(Entry{name, core::SecretString(form)});
        std::fill(form.begin(), form.end(), '\0');
    }
}

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool same_name(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace

void KnownSecrets::remember_header(std::string_view name, std::string_view value) {
    name = trimmed(name);
    value = trimmed(value);
    const bool cookie = same_name(name, "cookie");
    const bool set_cookie = same_name(name, "set-cookie");
    const std::string_view kind = cookie || set_cookie ? "known-cookie" : "known-token";
    // A Set-Cookie's attributes (path, expiry) are not the cookie.
    if (set_cookie) value = trimmed(value.substr(0, value.find(';')));
    if (value.size() >= kMinPart) remember(kind, value);
    if (cookie || set_cookie) {
        while (!value.empty()) {
            const std::size_t end = value.find(';');
            const std::string_view pair = trimmed(value.substr(0, end));
            const std::size_t eq = pair.find('=');
            if (eq != std::string_view::npos) {
                std::string_view v = trimmed(pair.substr(eq + 1));
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
                if (v.size() >= kMinPart) remember(kind, v);
            }
            if (end == std::string_view::npos) break;
            value.remove_prefix(end + 1);
        }
    } else if (same_name(name, "authorization") || same_name(name, "proxy-authorization")) {
        const std::size_t blank = value.find(' ');
        if (blank != std::string_view::npos) {
            const std::string_view credential = trimmed(value.substr(blank + 1));
            if (credential.size() >= kMinPart) remember(kind, credential);
        }
    }
}

void KnownSecrets::apply(std::string& text, const ValueMarker& marker) const {
    std::lock_guard lock(m_mutex);
    if (m_entries.empty()) return;
    std::vector<NamedValue> anywhere;
    std::vector<NamedValue> tokens;
    for (const auto& e : m_entries)
        (e.value.view().size() >= kMinAnywhere ? anywhere : tokens).push_back({e.name, e.value.view()});
    replace_values(text, anywhere, marker, ValueBounds::anywhere);
    replace_values(text, tokens, marker, ValueBounds::token);
}

bool KnownSecrets::empty() const {
    std::lock_guard lock(m_mutex);
    return m_entries.empty();
}

void KnownSecrets::clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

}  // namespace corvane::redact
