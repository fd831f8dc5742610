/*
 * Builds the one header that carries a session's credential and puts it into a request's header
 * map. An AppliedAuth holds one of four kinds of authentication; apply assembles the header value
 * in wiped memory, checks it and only then changes the map, so a failure leaves the map as it was.
 * The small text checks here are also what the API client uses on headers and methods from its
 * caller.
 */
#include "api/auth.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/base64.hpp"

namespace corvane::api {

namespace {

bool token_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Standard base64 with padding, written into wiped memory.
core::SecretString base64_secret(std::string_view bytes) {
    core::SecretString out;
    // Four characters for each started group of three bytes: 5 bytes need 4 * (7 / 3) = 8.
    out.reserve(4 * ((bytes.size() + 2) / 3));
    // Three bytes at a time, so only one small block sits outside wiped memory.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::array<char, 4> encoded{};
        // A full group of three encodes without padding, so the joined pieces equal the encoding
        // of the whole; only the last piece can carry '='.
        const std::size_t n = core::base64_encode_into(bytes.substr(i, 3), encoded);
        out.append(std::string_view(encoded.data(), n));
        core::detail::wipe(encoded.data(), encoded.size());
    }
    return out;
}

}  // namespace

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

bool is_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the range test
        // without this cast. Carriage return and line feed are refused, which keeps a value from
        // starting another header line. An empty value passes.
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    return out;
}

bool is_sensitive_header(std::string_view name) {
    const std::string n = ascii_lower(name);
    return n == "cookie" || n == "authtoken" || n == "x-auth-token" || n == "authorization";
}

void remove_header(HeaderMap& map, std::string_view name) {
    // Compares exactly, so names stored in mixed case would be missed.
    std::erase_if(map, [&](const HeaderField& f) { return f.name == name; });
}

// Checks the header name only; the prefix and secret are checked together when apply builds the
// value.
std::expected<AppliedAuth, ApiError> AppliedAuth::api_key(std::string_view header, std::string value_prefix,
                                                          core::SecretString secret) {
    const std::string_view trimmed = core::trim_ascii_space(header);
    if (!is_token(trimmed)) return std::unexpected(ApiError::invalid_header(std::string(header)));
    return AppliedAuth(ApiKey{ascii_lower(trimmed), std::move(value_prefix), std::move(secret)});
}

std::expected<void, ApiError> AppliedAuth::apply(HeaderMap& headers) const {
    core::SecretString value;
    std::string name;
    // Without authentication the map is untouched, so a credential header set by the caller stays.
    if (std::holds_alternative<None>(m_value)) return {};
    if (const auto* k = std::get_if<ApiKey>(&m_value)) {
        name = k->header;
        value.append(k->value_prefix);
        value.append(k->secret.view());
    } else if (const auto* b = std::get_if<Bearer>(&m_value)) {
        name = "authorization";
        value.append("Bearer ");
        value.append(b->token.view());
    } else {
        const auto& basic = std::get<Basic>(m_value);
        name = "authorization";
        // The joined "username:password" is as secret as the password, so it too is kept in wiped
        // memory.
        core::SecretString pair;
        pair.append(basic.username);
        pair.push_back(':');
        pair.append(basic.password.view());
        value.append("Basic ");
        value.append(base64_secret(pair.view()).view());
    }
    if (!is_header_value(value.view())) return std::unexpected(ApiError::invalid_api_key());
    // Must precede the push below, which moves `name` away and would otherwise have its own field
    // removed.
    remove_header(headers, name);
    // The value is the credential: never logged.
    headers.push_back(HeaderField{std::move(name), std::move(value), true});
    return {};
}

// Names the header apply would set, so the two must agree on it for each kind.
std::optional<std::string> AppliedAuth::owned_header() const {
    if (const auto* k = std::get_if<ApiKey>(&m_value)) return k->header;
    if (std::holds_alternative<Bearer>(m_value) || std::holds_alternative<Basic>(m_value))
        return std::string("authorization");
    return std::nullopt;
}

}  // namespace corvane::api
