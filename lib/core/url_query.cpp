/*
 * Decides which names in a URL's query denote credentials, then lists those names or hides their
 * values. Both functions that take a URL hand callbacks to one walker, which splits the query and
 * visits its pieces in order, so listing and masking rest on the same test. Listing ignores
 * everything but the pairs, while masking appends each piece to its output and so rebuilds the URL
 * around the replaced values.
 */
#include "core/url_query.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

namespace corvane::core {

// Folding comes first, so the word lists must hold only lower-case letters and digits. "X-Api-Key"
// becomes "xapikey" and is caught by "apikey"; "public_key" ends in "key" but is let through by
// the "public" exception.
bool secret_query_parameter(std::string_view raw) {
    std::string name;
    for (char c : raw) {
        if (c >= 'A' && c <= 'Z')
            name += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            name += c;
    }
    // Short words count only as the whole name: "sig" or "code" would otherwise match inside
    // "design" or "postcode".
    static constexpr std::array<std::string_view, 14> exact{
        "key", "pass", "pwd", "passwd", "auth",  "sig",     "signature",
        "sid", "code", "psk", "secret", "token", "session", "jwt"};
    if (std::find(exact.begin(), exact.end(), name) != exact.end()) return true;
    static constexpr std::array<std::string_view, 8> part{"password", "passphrase", "token",     "apikey",
                                                          "secret",   "credential", "sessionid", "accesskey"};
    return std::any_of(part.begin(), part.end(),
                       [&](std::string_view p) { return name.find(p) != std::string::npos; }) ||
           (name.ends_with("key") && name.find("public") == std::string::npos) ||
           (name.ends_with("pass") && name != "bypass" && name != "compass") || name.ends_with("pwd");
}

namespace {

// Calls `pair` with each name=value pair of the query and `separator` with
// each "&", ";" or "#" between them; after a "#" the rest goes to `fragment`.
void walk_query(std::string_view url, const std::function<void(std::string_view)>& before,
                const std::function<void(std::string_view pair)>& pair,
                const std::function<void(std::string_view)>& verbatim) {
    const auto query = url.find('?');
    if (query == std::string_view::npos) {
        before(url);
        return;
    }
    before(url.substr(0, query + 1));
    std::string_view rest = url.substr(query + 1);
    while (true) {
        // Without a further separator `sep` is npos and the whole remainder is the last pair; a
        // trailing "&" yields one final empty pair.
        const auto sep = rest.find_first_of("&;#");
        pair(rest.substr(0, sep));
        if (sep == std::string_view::npos) break;
        verbatim(rest.substr(sep, 1));
        // A fragment is not part of the query; it goes as it is.
        if (rest[sep] == '#') {
            verbatim(rest.substr(sep + 1));
            break;
        }
        rest = rest.substr(sep + 1);
    }
}

// The name of a pair whose non-empty value is a credential.
std::optional<std::string_view> secret_name(std::string_view pair) {
    const auto eq = pair.find('=');
    // "token=" and a bare "token" have no value to hide.
    if (eq == std::string_view::npos || eq + 1 >= pair.size()) return std::nullopt;
    // The first "=" splits the pair, so "token=a=b" has the value "a=b".
    const auto name = pair.substr(0, eq);
    if (!secret_query_parameter(name)) return std::nullopt;
    return name;
}

}  // namespace

std::vector<std::string> secret_query_parameters(std::string_view url) {
    std::vector<std::string> out;
    walk_query(
        url, [](std::string_view) {},
        [&out](std::string_view pair) {
            if (auto name = secret_name(pair)) out.emplace_back(*name);
        },
        [](std::string_view) {});
    return out;
}

std::string mask_query(std::string_view url) {
    std::string out;
    const auto append = [&out](std::string_view s) { out.append(s); };
    walk_query(
        url, append,
        [&out](std::string_view pair) {
            if (auto name = secret_name(pair)) {
                out.append(*name);
                out += "=[REDACTED:url-query-secret]";
            } else {
                out.append(pair);
            }
        },
        append);
    return out;
}

}  // namespace corvane::core
