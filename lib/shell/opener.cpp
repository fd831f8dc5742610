#include "shell/opener.hpp"

#include <arpa/inet.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "shell/g_handle.hpp"

namespace corvane::shell {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool has_control_or_space(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

struct Origin {
    std::string scheme;
    std::string host;
    unsigned port = 0;
    bool operator==(const Origin&) const = default;
};

// A name or address literal for this machine; "127.example.com" is a DNS name, not one.
bool is_loopback(const std::string& host) {
    in_addr v4{};
    if (host == "localhost" || host == "[::1]") return true;
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// "scheme://host[:port]/..." -> its origin, the port made explicit; nothing for a
// URL with user info ("https://allowed@elsewhere" goes elsewhere), a backslash
// (browsers read it as a slash), an empty host or a port that is not a number.
std::optional<Origin> origin_of(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Origin o;
    o.scheme = lower(url.substr(0, sep));
    if (o.scheme == "https")
        o.port = 443;
    else if (o.scheme == "http")
        o.port = 80;
    else
        return std::nullopt;
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find_first_of("@\\") != std::string_view::npos) return std::nullopt;
    std::string_view host = authority;
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        host = authority.substr(0, colon);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        o.port = static_cast<unsigned>(std::stoul(std::string(port)));
        if (o.port == 0 || o.port > 65535) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    o.host = lower(host);
    // Plain HTTP only to this machine (a test build's loopback service).
    if (o.scheme == "http" && !is_loopback(o.host)) return std::nullopt;
    return o;
}

std::expected<void, std::string> launch(const char* uri, std::string_view fallback) {
    GErrorOut err;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, err.out()))
        return std::unexpected(err.text(fallback));
    return {};
}

}  // namespace

bool UrlAllowList::allows(std::string_view url) const {
    if (url.empty() || has_control_or_space(url)) return false;
    for (const auto& entry : m_entries) {
        if (entry.starts_with("mailto:")) {
            // The whole URL: a query could add recipients ("?cc=") or rewrite the mail.
            if (lower(url) == lower(entry)) return true;
        } else {
            auto allowed = origin_of(entry);
            auto origin = origin_of(url);
            if (allowed && origin && *origin == *allowed) return true;
        }
    }
    return false;
}

std::expected<void, std::string> open_url(const std::string& url) {
    return launch(url.c_str(), "cannot open the URL");
}

std::expected<void, std::string> open_local_path(const std::string& path) {
    GErrorOut err;
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, err.out()));
    if (!uri) return std::unexpected(err.text("not an absolute path"));
    return launch(uri.get(), "no application");
}

}  // namespace corvane::shell
