/*
 * Keeps credentials out of URL paths and puts a user name and password into the headers and body
 * of a login request. login_substitution_plan checks the path and reports which placeholders are
 * in use, so a caller can tell which values are needed; apply_login_substitution then fills them
 * in place, encoding body values to suit the body's format.
 */
#include "api/login.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/json_text.hpp"

namespace corvane::api {

namespace {

constexpr std::array<std::string_view, 11> credential_words{
    "pwd",     "psk",      "otp",        "pin",        "passwd",     "secret",
    "privkey", "password", "passphrase", "credential", "credentials"};

bool lower_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Compares whole words, not substrings, so `shipping` does not match `pin`. A space goes in where
// a capital follows a lower-case letter or digit: `adminPassword` becomes `admin Password`, whose
// second word matches. A run of capitals stays together, so `wifiPSK` yields `psk`.
bool names_credential(std::string_view name) {
    std::string spaced;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i > 0 && name[i] >= 'A' && name[i] <= 'Z' && lower_or_digit(name[i - 1])) spaced += ' ';
        spaced += name[i];
    }
    std::string word;
    const auto check = [&] {
        for (auto w : credential_words)
            if (word == w) return true;
        return false;
    };
    for (char c : spaced) {
        if (c == ' ' || c == '-' || c == '.' || c == '_') {
            if (check()) return true;
            word.clear();
        } else {
            word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
        }
    }
    // The last word has no separator after it, so it is checked here.
    return check();
}

enum class BodyFormat { raw, json, form };

BodyFormat body_format(const HeaderPairs& headers, std::string_view body) {
    for (const auto& [name, value] : headers) {
        if (ascii_lower(name) != "content-type") continue;
        const std::string type = ascii_lower(value);
        // A substring test, so parameters and types such as `application/problem+json` count too.
        // The first content type header settles the format, and an unlisted type means raw even if
        // the body looks like JSON.
        if (type.find("json") != std::string::npos) return BodyFormat::json;
        if (type.find("application/x-www-form-urlencoded") != std::string::npos) return BodyFormat::form;
        return BodyFormat::raw;
    }
    // Without a content type a body that opens like JSON is taken as JSON.
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && (body[first] == '{' || body[first] == '['))
        return BodyFormat::json;
    return BodyFormat::raw;
}

void append_encoded(std::string& out, std::string_view value, BodyFormat format) {
    switch (format) {
        case BodyFormat::raw:
            out += value;
            return;
        case BodyFormat::json:
            core::append_json_escaped(out, value);
            return;
        case BodyFormat::form:
            // Bytes are taken as unsigned so that those above 127 encode as two hex digits. `p&s
            // w` becomes `p%26s+w`.
            for (unsigned char c : value) {
                const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_';
                if (plain)
                    out += static_cast<char>(c);
                else if (c == ' ')
                    out += '+';
                else
                    out += fmt::format("%{:02X}", c);
            }
            return;
    }
}

// One left-to-right pass; the old text is wiped once replaced.
void fill(std::string& text, std::string_view username, const core::SecretString* password,
          BodyFormat format) {
    if (text.find("{{") == std::string::npos) return;
    std::size_t slots = 0;
    for (auto at = text.find("{{"); at != std::string::npos; at = text.find("{{", at + 2)) ++slots;
    // Reserved once, so no copy of a filled value is left behind in a freed buffer.
    std::string out;
    out.reserve(text.size() + slots * 6 * (username.size() + (password ? password->size() : 0)));
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, username_placeholder.size(), username_placeholder) == 0) {
            append_encoded(out, username, format);
            i += username_placeholder.size();
        } else if (password && text.compare(i, password_placeholder.size(), password_placeholder) == 0) {
            append_encoded(out, password->view(), format);
            i += password_placeholder.size();
        } else {
            // Other text, including unknown placeholders, is copied byte by byte.
            out += text[i++];
        }
    }
    // Must come before the assignment, which gives up the old buffer.
    core::detail::wipe(text.data(), text.size());
    text = std::move(out);
}

}  // namespace

// A name runs from `{{` to the next `}}`, so `/users/{{user_password}}` is refused and
// `/sites/{{site}}` passes. An opening without a close ends the search as accepted.
std::expected<void, std::string> reject_credential_in_path(std::string_view path) {
    std::size_t from = 0;
    for (;;) {
        const auto open = path.find("{{", from);
        if (open == std::string_view::npos) return {};
        const auto close = path.find("}}", open + 2);
        if (close == std::string_view::npos) return {};
        const std::string_view name = path.substr(open + 2, close - open - 2);
        if (names_credential(name))
            return std::unexpected(
                fmt::format("a credential must not be placed in a URL path — move {{{{{}}}}} into the "
                            "request body or a header",
                            name));
        from = close + 2;
    }
}

std::expected<LoginPlan, std::string> login_substitution_plan(std::string_view path,
                                                              const HeaderPairs& headers,
                                                              const std::optional<std::string>& body) {
    if (auto refused = reject_credential_in_path(path); !refused) return std::unexpected(refused.error());
    LoginPlan plan;
    // Flags only ever turn on, so one use in any header value or the body is enough.
    const auto scan = [&](std::string_view text) {
        plan.username = plan.username || text.find(username_placeholder) != std::string_view::npos;
        plan.password = plan.password || text.find(password_placeholder) != std::string_view::npos;
    };
    for (const auto& [name, value] : headers) scan(value);
    if (body) scan(*body);
    return plan;
}

// The path is not seen here, so its check rests on login_substitution_plan having run first.
void apply_login_substitution(std::string_view username, const core::SecretString* password,
                              HeaderPairs& headers, std::optional<std::string>& body) {
    for (auto& [name, value] : headers) fill(value, username, password, BodyFormat::raw);
    // The format is worked out before the body is filled, so a credential's own characters cannot
    // change how it is encoded.
    if (body) fill(*body, username, password, body_format(headers, *body));
}

}  // namespace corvane::api
