#include "agent/llm/transport.hpp"

#include <cstring>

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/url.hpp"

namespace corvane::agent::llm {

// The program's one URL parser, reduced to what these checks read.
std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
    auto url = http::Url::parse(text);
    if (!url) return std::unexpected(std::move(url.error()));
    ParsedUrl out;
    out.scheme = url->scheme();
    // Hosts of the schemes with a tuple origin; others carry none here.
    if (!url->has_tuple_origin()) return out;
    const auto& host = *url->host();
    if (const auto* domain = std::get_if<http::DomainHost>(&host)) {
        out.host = domain->name;
    } else if (const auto* v4 = std::get_if<http::Ipv4Host>(&host)) {
        out.host = ParsedUrl::Ipv4{v4->address};
    } else {
        ParsedUrl::Ipv6 v6{};
        const auto& pieces = std::get<http::Ipv6Host>(host).pieces;
        for (std::size_t i = 0; i < 8; ++i) {
            v6.bytes[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
            v6.bytes[2 * i + 1] = static_cast<std::uint8_t>(pieces[i] & 0xFF);
        }
        out.host = v6;
    }
    return out;
}

bool url_host_is_loopback(const ParsedUrl& url) {
    if (!url.host) return false;
    if (const auto* domain = std::get_if<std::string>(&*url.host)) return *domain == "localhost";
    if (const auto* v4 = std::get_if<ParsedUrl::Ipv4>(&*url.host)) return (v4->address >> 24) == 127;
    const auto& v6 = std::get<ParsedUrl::Ipv6>(*url.host);
    static constexpr std::uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(v6.bytes, one, 16) == 0;
}

namespace {

// The HTTP client reads URLs by its own rules, which differ from these at the
// edges ("http://127.0.0.1\@host/" is loopback here, but libcurl connects to
// "host"). A loopback URL counts only when both readings agree.
bool wire_host_is_loopback(std::string_view url) {
    auto host = http::url_host(url);
    if (!host) return false;
    auto reparsed = parse_url("http://" + *host + "/");
    return reparsed && url_host_is_loopback(*reparsed);
}

}  // namespace

std::optional<std::string> loopback_violation(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return fmt::format("invalid Ollama base URL `{}`: {}", url, parsed.error());
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return fmt::format("refusing Ollama base URL `{}` — only http/https URLs are supported", url);
    if (!url_host_is_loopback(*parsed) || !wire_host_is_loopback(url))
        return fmt::format(
            "refusing non-loopback Ollama base URL `{}` — the built-in Ollama integration is loopback-only "
            "(add a "
            "custom endpoint for a remote server)",
            url);
    return std::nullopt;
}

std::optional<std::string> transport_violation(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return fmt::format("invalid endpoint URL `{}`: {}", url, parsed.error());
    if (parsed->scheme == "https") return std::nullopt;
    if (parsed->scheme == "http") {
        if (url_host_is_loopback(*parsed) && wire_host_is_loopback(url)) return std::nullopt;
        return fmt::format(
            "refusing plain-HTTP endpoint `{}` on a non-loopback host — device output would cross the "
            "network "
            "unencrypted; use https (the OS trust store, including enterprise CAs, is honored)",
            url);
    }
    return fmt::format("refusing endpoint `{}` — only http (loopback) or https URLs are supported", url);
}

http::Client hardened_client(bool, std::optional<std::chrono::milliseconds> timeout) {
    // libcurl verifies https peers against the system's CA store by default,
    // which is the operating system's trust store (enterprise roots included).
    return http::Client(http::ClientConfig{
        .proxy = http::ProxyUse::none,
        .connect_timeout = std::chrono::milliseconds(2000),
        .total_timeout = timeout,
    });
}

http::Client endpoint_http_client(std::string_view url, std::optional<std::chrono::milliseconds> timeout) {
    auto parsed = parse_url(url);
    return hardened_client(parsed && parsed->scheme == "https", timeout);
}

}  // namespace corvane::agent::llm
