/*
 * Recognises an HTTP/1 message by its first bytes and turns its start line and selected headers
 * into a layer and an info line. Secrets are held back on the way: query strings are masked before
 * the start line is used anywhere, and credential headers are replaced by a marker before their
 * value is decoded. Parsing works on views into the payload or into the local start string, so
 * that string must outlive the parts split from it.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/url_query.hpp"
#include "core/utf8.hpp"
#include "pcap/dissect/app.hpp"
#include "pcap/sanitize.hpp"

namespace corvane::pcap::app::http {

namespace {

// A longer start line yields no layer or info line, only the protocol mark.
constexpr std::size_t max_start_line = 8192;
constexpr int max_header_lines = 64;

// Pairs a header with the kind shown in its redaction marker.
struct Credential {
    std::string_view header;
    std::string_view kind;
};

// Names must be in lower case, as they are compared with the output of lower(). A new entry also
// needs a case in sensitive_field_name, or it is filed under http.api_key.
constexpr std::array<Credential, 9> credentials = {{
    {"authorization", "http-authorization"},
    {"proxy-authorization", "http-proxy-authorization"},
    {"cookie", "http-cookie"},
    {"set-cookie", "http-set-cookie"},
    {"www-authenticate", "http-www-authenticate"},
    {"proxy-authenticate", "http-proxy-authenticate"},
    {"x-api-key", "http-api-key"},
    {"api-key", "http-api-key"},
    {"x-auth-token", "http-auth-token"},
}};

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Takes digits with one optional leading plus; an empty text, a lone plus, any other character or
// an overflow gives nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the sum would wrap silently. With v at
        // 1844674407370955161, a digit 5 just reaches the maximum and a 6 is refused.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// First token, second token, and the rest, split at single spaces.
std::array<std::string_view, 3> split3(std::string_view line) {
    // The parts are views into the line and missing ones stay empty. The third keeps its own
    // spaces: "HTTP/1.1 404 Not Found" ends in "Not Found".
    std::array<std::string_view, 3> parts{};
    const auto a = line.find(' ');
    if (a == std::string_view::npos) {
        parts[0] = line;
        return parts;
    }
    parts[0] = line.substr(0, a);
    const std::string_view rest = line.substr(a + 1);
    const auto b = rest.find(' ');
    if (b == std::string_view::npos) {
        parts[1] = rest;
        return parts;
    }
    parts[1] = rest.substr(0, b);
    parts[2] = rest.substr(b + 1);
    return parts;
}

// ASCII lower case, and the Kelvin sign as "k", which full Unicode lower-casing
// also gives: a header name spelled with it still counts as a credential.
std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.substr(i).starts_with("\u212A")) {
            out += 'k';
            // The sign takes three bytes in UTF-8; the loop's own step skips the third.
            i += 2;
            continue;
        }
        // The cast matters: a negative char passed to tolower is undefined behaviour.
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    }
    return out;
}

}  // namespace

// Matches only the start of a message, in exact case. A segment that continues a body normally
// fails this test and is not marked as HTTP.
bool looks_like_http(ByteSpan payload) {
    if (payload.size() < 4) return false;
    static constexpr std::array<std::string_view, 10> starts = {
        "GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "PATCH ", "TRACE ", "OPTIONS ", "CONNECT ", "HTTP/1.",
    };
    const std::string_view text = as_chars(payload);
    return std::any_of(starts.begin(), starts.end(), [&](std::string_view s) { return text.starts_with(s); });
}

std::string_view sensitive_field_name(std::string_view name) {
    if (name == "authorization") return "http.authorization";
    if (name == "proxy-authorization") return "http.proxy_authorization";
    if (name == "cookie") return "http.cookie";
    if (name == "set-cookie") return "http.set_cookie";
    if (name == "www-authenticate") return "http.www_authenticate";
    if (name == "proxy-authenticate") return "http.proxy_authenticate";
    // Reached by x-api-key, api-key and x-auth-token, which share one field name. The literals
    // returned here outlive the Field, which holds its name as a view.
    return "http.api_key";
}

void dissect(Ctx& ctx, ByteSpan p) {
    ctx.mark(Proto::http);
    if (!ctx.detail) return;
    std::string_view block = as_chars(p);
    // Keeps the body out of the header walk. If the blank line is not in this payload, the whole
    // payload is treated as the head.
    if (const auto end = block.find("\r\n\r\n"); end != std::string_view::npos) block = block.substr(0, end);
    const auto lf = block.find('\n');
    const std::string_view raw_start = trim_end(block.substr(0, lf));
    if (raw_start.size() > max_start_line) return;
    std::string start = core::utf8_lossy(raw_start);

    Layer layer{{}, {}, Proto::http};
    const bool response = start.size() > 6 && start.starts_with("HTTP/1.");
    auto parts = split3(start);
    // Credentials in a request's query never reach a field, the label or the info column.
    if (!response && !parts[1].empty()) {
        const std::string masked_uri = core::mask_query(parts[1]);
        if (masked_uri != parts[1]) {
            // The new text is complete before it replaces start, so the old parts are still valid
            // while they are read here.
            start = fmt::format("{} {} {}", parts[0], masked_uri, parts[2]);
            // A request line without a version leaves a trailing space from the empty third part.
            if (!start.empty() && start.back() == ' ') start.pop_back();
            // The earlier parts point into the replaced text and must be split again.
            parts = split3(start);
        }
    }
    if (response) {
        layer.push(Field::text("http.response.version", "Version", parts[0]));
        // A status that is not a plain number just leaves this field out.
        if (auto code = parse_unsigned(parts[1])) layer.push({U(*code), "http.response.code", "Status code"});
        layer.push(Field::text("http.response.phrase", "Reason phrase", parts[2]));
    } else {
        layer.push(Field::text("http.request.method", "Method", parts[0]));
        layer.push(Field::long_text("http.request.uri", "Request URI", parts[1]));
        layer.push(Field::text("http.request.version", "Version", parts[2]));
    }

    std::string host;
    if (lf != std::string_view::npos) {
        std::string_view rest = block.substr(lf + 1);
        for (int taken = 0; taken < max_header_lines; ++taken) {
            const auto nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            // Also ends the head at a blank line made of bare line feeds, which the search for the
            // double CRLF does not find.
            if (trim_end(line).empty()) break;
            // A line without a colon is skipped but still uses one of the 64 turns.
            if (const auto colon = line.find(':'); colon != std::string_view::npos) {
                const std::string name =
                    lower(core::trim_ascii_space(core::utf8_lossy(line.substr(0, colon))));
                // The lookup comes before the value is decoded, so a credential's text is never
                // copied. Handling for further headers belongs in the else branch, after this
                // test.
                const auto cred = std::find_if(credentials.begin(), credentials.end(),
                                               [&](const Credential& c) { return c.header == name; });
                if (cred != credentials.end()) {
                    // The value is never read: only the marker reaches the dissection.
                    layer.push({FieldValue(fmt::format("[REDACTED:{}]", cred->kind)),
                                sensitive_field_name(name), "Redacted header"});
                } else {
                    const std::string value(core::trim_ascii_space(core::utf8_lossy(line.substr(colon + 1))));
                    if (name == "host") {
                        layer.push(Field::text("http.host", "Host", value));
                        // With repeated Host headers each gets a field, and the last one goes into
                        // the info line.
                        host = value;
                    } else if (name == "server") {
                        layer.push(Field::text("http.server", "Server", value));
                    } else if (name == "referer") {
                        // A referring URL can carry a query of its own, so it is masked like the
                        // request URI; Location below is treated the same way.
                        layer.push(Field::long_text("http.referer", "Referer", core::mask_query(value)));
                    } else if (name == "user-agent") {
                        layer.push(Field::long_text("http.user_agent", "User agent", value));
                    } else if (name == "content-type") {
                        layer.push(Field::text("http.content_type", "Content type", value));
                    } else if (name == "location") {
                        layer.push(Field::long_text("http.location", "Location", core::mask_query(value)));
                    } else if (name == "content-length") {
                        // A value such as "12, 12" is not a number and adds no field.
                        if (auto n = parse_unsigned(value))
                            layer.push({U(*n), "http.content_length", "Content length"});
                    }
                }
            }
            // The last line may lack a line feed when the head is cut off; it has been handled by
            // now, and nl + 1 would wrap to 0 and read it again.
            if (nl == std::string_view::npos) break;
            rest = rest.substr(nl + 1);
        }
    }
    // The start line comes from the packet: the label is cleaned like every packet text.
    layer.label = long_field(fmt::format("{}{}", response ? "HTTP response  " : "HTTP request  ", start));
    ctx.push_layer(std::move(layer));
    // For a request, start already holds the masked URI here, so the info line shows no more than
    // the fields do.
    ctx.set_info(host.empty() ? start : fmt::format("{}  Host: {}", start, host));
}

}  // namespace corvane::pcap::app::http
