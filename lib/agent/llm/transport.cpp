#include "agent/llm/transport.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/try.hpp"
#include "http/client.hpp"

namespace corvane::agent::llm {

namespace {

bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}

bool alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool hex_digit(char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
    return digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) && hex_digit(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hex with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : part) {
        int d;
        if (base == 16 && hex_digit(c))
            d = hex_value(c);
        else if (digit(c) && c - '0' < base)
            d = c - '0';
        else
            return std::nullopt;
        n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (n > 0xFFFFFFFFull) n = 0x100000000ull;  // saturate: any larger value is refused anyway
    }
    return n;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    const std::string_view last = parts.back();
    if (last.empty()) return false;
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && digit(c);
    if (all_digits) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2))
            if (!hex_digit(c)) return false;
        return true;
    }
    return false;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        if (p.empty()) return std::nullopt;
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::expected<ParsedUrl::Ipv6, std::string> parse_ipv6(std::string_view inner) {
    ParsedUrl::Ipv6 out{};
    const std::string text(inner);
    if (inet_pton(AF_INET6, text.c_str(), out.bytes) != 1)
        return std::unexpected(std::string("invalid IPv6 address"));
    return out;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces are dropped, tabs and line breaks anywhere.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    std::size_t i = 0;
    if (input.empty() || !alpha(input[0])) return std::unexpected(std::string("relative URL without a base"));
    while (i < input.size() &&
           (alpha(input[i]) || digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
        ++i;
    if (i >= input.size() || input[i] != ':')
        return std::unexpected(std::string("relative URL without a base"));
    ParsedUrl url;
    for (std::size_t k = 0; k < i; ++k)
        url.scheme += static_cast<char>(alpha(input[k]) ? (input[k] | 0x20) : input[k]);
    ++i;
    if (!special_scheme(url.scheme)) return url;

    while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;
    std::size_t end = input.find_first_of("/\\?#", i);
    std::string_view authority =
        std::string_view(input).substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host_text = authority;
    std::optional<std::string_view> port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
        host_text = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::unexpected(std::string("invalid IPv6 address"));
            port = rest.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host_text = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host_text.empty()) return std::unexpected(std::string("empty host"));
    if (port) {
        std::uint32_t n = 0;
        for (char c : *port) {
            if (!digit(c)) return std::unexpected(std::string("invalid port number"));
            n = n * 10 + static_cast<std::uint32_t>(c - '0');
            if (n > 65535) return std::unexpected(std::string("invalid port number"));
        }
    }

    if (host_text.starts_with('[')) {
        if (!host_text.ends_with(']')) return std::unexpected(std::string("invalid IPv6 address"));
        url.host = TRY(parse_ipv6(host_text.substr(1, host_text.size() - 2)));
        return url;
    }
    std::string host = percent_decode(host_text);
    if (host.empty()) return std::unexpected(std::string("empty host"));
    for (char& c : host) {
        const auto b = static_cast<unsigned char>(c);
        if (forbidden_domain_byte(b)) return std::unexpected(std::string("invalid domain character"));
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    if (ends_in_number(host)) {
        auto v4 = parse_ipv4(host);
        if (!v4) return std::unexpected(std::string("invalid IPv4 address"));
        url.host = ParsedUrl::Ipv4{*v4};
        return url;
    }
    url.host = std::move(host);
    return url;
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
        .proxy = http::ProxyUse::None,
        .connect_timeout = std::chrono::milliseconds(2000),
        .total_timeout = timeout,
    });
}

http::Client endpoint_http_client(std::string_view url, std::optional<std::chrono::milliseconds> timeout) {
    auto parsed = parse_url(url);
    return hardened_client(parsed && parsed->scheme == "https", timeout);
}

}  // namespace corvane::agent::llm
