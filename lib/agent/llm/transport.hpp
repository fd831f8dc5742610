#pragma once

// Where a local-model request may go and how it travels. A model client sends
// device output to these servers, so plain HTTP is allowed only on the loopback
// interface, and the clients built here never use a proxy or follow a redirect.
//
// URLs are read by the program's one WHATWG parser (http::Url); these checks
// need the scheme and, for http, https, ws, wss and ftp, the host. Its refusals
// read "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character"
// and "invalid international domain name".

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/client.hpp"

namespace corvane::agent::llm {

struct ParsedUrl {
    std::string scheme;  // lower case
    // A domain (lower-cased ASCII), an IPv4 address, or the 16 bytes of an IPv6
    // address; none for a URL without a host.
    struct Ipv4 {
        std::uint32_t address;
    };
    struct Ipv6 {
        std::uint8_t bytes[16];
    };
    std::optional<std::variant<std::string, Ipv4, Ipv6>> host;
};

std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

// "localhost" in any letter case, an IPv4 address 127.x.x.x, or ::1.
bool url_host_is_loopback(const ParsedUrl& url);

// For the built-in local model server: http or https on a loopback host.
std::optional<std::string> loopback_violation(std::string_view url);

// For user-defined endpoints: https anywhere, http on a loopback host.
std::optional<std::string> transport_violation(std::string_view url);

// An HTTP client without any proxy (the environment's included), without
// redirects, with a 2 s connect limit and, when given, a total limit per
// request. https clients verify against the operating system's trust store.
http::Client hardened_client(bool https, std::optional<std::chrono::milliseconds> timeout);

// hardened_client with https chosen by the URL's scheme; a text that is not a
// URL gets a plain client (the checks above refuse it before any request).
http::Client endpoint_http_client(std::string_view url, std::optional<std::chrono::milliseconds> timeout);

}  // namespace corvane::agent::llm
