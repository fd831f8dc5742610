#pragma once

// Which URLs the URL opener may hand to the system browser.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

// Entries: an HTTPS origin ("https://host", any path under it) or one exact
// "mailto:" address (a query such as "?subject=" may follow it).
class UrlAllowList {
public:
    explicit UrlAllowList(std::vector<std::string> entries) : m_entries(std::move(entries)) {}
    bool allows(std::string_view url) const;

private:
    std::vector<std::string> m_entries;
};

}  // namespace corvane::shell
