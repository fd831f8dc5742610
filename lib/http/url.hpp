#pragma once

// URLs as the WHATWG URL standard reads them, the one parser of the program:
// absolute URLs and references resolved against a base (dot segments, "\" as
// "/" in special schemes, percent-encoding, IPv4 forms, IPv6, international
// domain names through libidn2). Not covered: file URLs' Windows drive
// letters and blob origins.
//
// Refusals read "relative URL without a base", "empty host", "invalid port
// number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain
// character" and "invalid international domain name".

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::http {

struct Ipv4Host {
    std::uint32_t address = 0;
    bool operator==(const Ipv4Host&) const = default;
};
struct Ipv6Host {
    std::array<std::uint16_t, 8> pieces{};
    bool operator==(const Ipv6Host&) const = default;
};
// A domain in ASCII (lower case, punycode); an opaque host is kept
// percent-encoded as written; an empty host (file URLs) is an empty domain.
struct DomainHost {
    std::string name;
    bool opaque = false;
    bool operator==(const DomainHost&) const = default;
};
using UrlHost = std::variant<DomainHost, Ipv4Host, Ipv6Host>;

// IPv4 in dotted decimal, IPv6 compressed (RFC 5952) without brackets, a domain as held.
std::string host_text(const UrlHost& host);
// host_text with an IPv6 address in brackets, as the host stands in a URL.
std::string host_serialized(const UrlHost& host);

class Url {
public:
    // `text` alone must be absolute; with a base it is a reference resolved against it.
    static std::expected<Url, std::string> parse(std::string_view text, const Url* base = nullptr);

    const std::string& scheme() const { return m_scheme; }
    bool special() const;
    const std::string& username() const { return m_username; }
    const std::optional<std::string>& password() const { return m_password; }
    const std::optional<UrlHost>& host() const { return m_host; }
    // The port written in the URL; none when absent or the scheme's default.
    std::optional<std::uint16_t> port() const { return m_port; }
    // The written port, else the scheme's default (none for a scheme without one).
    std::optional<std::uint16_t> port_or_default() const;
    const std::optional<std::string>& query() const { return m_query; }
    const std::optional<std::string>& fragment() const { return m_fragment; }
    bool has_opaque_path() const { return m_opaque_path.has_value(); }
    std::string pathname() const;

    // A tuple origin exists for http, https, ws, wss and ftp; every other URL's is opaque.
    bool has_tuple_origin() const;
    // Equal tuple origins: scheme, host and port (the default filled in). Opaque equals nothing.
    bool same_origin(const Url& other) const;
    // "scheme://host[:port]" with the port only when it is not the default; "null" when opaque.
    std::string origin_ascii() const;

    void set_pathname_segments(std::vector<std::string> segments) {
        m_path = std::move(segments);
        m_opaque_path.reset();
    }
    void clear_query() { m_query.reset(); }
    void clear_fragment() { m_fragment.reset(); }

    std::string href() const;

private:
    friend class UrlParser;
    std::string m_scheme;
    std::string m_username;
    std::optional<std::string> m_password;
    std::optional<UrlHost> m_host;
    std::optional<std::uint16_t> m_port;
    std::vector<std::string> m_path;
    std::optional<std::string> m_opaque_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace corvane::http
