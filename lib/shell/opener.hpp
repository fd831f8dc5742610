#pragma once

// Which URLs the URL opener may hand to the system browser.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

// Entries: an origin ("https://host[:port]", any path under it; plain "http://"
// only on a loopback host) or one exact "mailto:" URL, matched whole (letter case
// aside) with nothing after it. A URL opens when its scheme, host and port are
// those of an entry.
class UrlAllowList {
public:
    explicit UrlAllowList(std::vector<std::string> entries) : m_entries(std::move(entries)) {}
    bool allows(std::string_view url) const;

private:
    std::vector<std::string> m_entries;
};

// Opens an allowed URL with the system's URI handler directly: no shell ever sees it.
std::expected<void, std::string> open_url(const std::string& url);

// Opens a local folder or file with the desktop's default application.
std::expected<void, std::string> open_local_path(const std::string& path);

}  // namespace corvane::shell
