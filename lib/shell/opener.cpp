#include "shell/opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>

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

// "https://host[:443]/..." -> "host"; nothing for anything else (userinfo included,
// since "https://allowed@elsewhere" goes elsewhere).
std::string https_host(std::string_view url) {
    if (lower(url.substr(0, 8)) != "https://") return {};
    std::string_view rest = url.substr(8);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        authority.find('\\') != std::string_view::npos)
        return {};
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        if (authority.substr(colon + 1) != "443") return {};
        authority = authority.substr(0, colon);
    }
    return lower(authority);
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
            std::string host = https_host(url);
            if (!host.empty() && host == https_host(entry)) return true;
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
