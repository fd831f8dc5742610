/*
 * Turns a host, console id or base URL into the base URL of an API session, then resolves request
 * paths against it and refuses those that leave it. The factories build a URL whose path ends in a
 * slash and, apart from site_manager, pass it through finish, which holds the rules they share.
 * for_kind picks the factory for a kind, and confine relies on the closing slash both to resolve a
 * path and to compare it.
 */
#include "api/endpoint.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/url_query.hpp"
#include "core/utf8.hpp"

namespace corvane::api {

namespace {

// Unicode white space at both ends.
std::string_view trim(std::string_view s) {
    return core::trim_unicode_space(s);
}

// The colon and brackets admit a port and IPv6 literals. Slash, `@`, `?`, `#` and `%` stay out, so
// the text cannot bring along a path, a user name or a query.
bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '[' || c == ']';
}

// No dot, slash or percent sign, so a console id stays a single path segment and cannot climb out
// with `..`.
bool console_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string cloud_base() {
    return fmt::format("https://{}/", vendor_cloud_host);
}

}  // namespace

Endpoint Endpoint::site_manager() {
    auto url = http::Url::parse(cloud_base());
    // The base is built from a constant, so a failed parse is a programming error and ends the
    // process. finish is not called here, so cloud_base itself must keep https and the closing
    // slash.
    if (!url) {
        fmt::print(stderr, "SITE_MANAGER_BASE is a valid URL\n");
        std::abort();
    }
    return Endpoint(std::move(*url), ApiEndpointKind::site_manager);
}

std::expected<Endpoint, ApiError> Endpoint::network_local(std::string_view host) {
    const std::string trimmed(trim(host));
    const auto bad = [&] {
        return ApiError::invalid_endpoint(fmt::format("invalid controller host `{}`", trimmed));
    };
    if (trimmed.empty()) return std::unexpected(bad());
    for (char c : trimmed)
        if (!host_char(c)) return std::unexpected(bad());
    auto url = http::Url::parse("https://" + trimmed);
    if (!url)
        return std::unexpected(ApiError::invalid_endpoint(
            fmt::format("invalid controller host `{}`: {}", trimmed, url.error())));
    if (!url->username().empty() || url->password() || url->query() || url->pathname() != "/")
        return std::unexpected(bad());
    // The empty last segment yields the closing slash, giving the path
    // `/proxy/network/integration/v1/`.
    url->set_pathname_segments({"proxy", "network", "integration", "v1", ""});
    return finish(ApiEndpointKind::network_local, std::move(*url));
}

std::expected<Endpoint, ApiError> Endpoint::connector_proxy(std::string_view console_id) {
    const std::string_view trimmed = trim(console_id);
    bool ok = !trimmed.empty();
    for (char c : trimmed) ok = ok && console_char(c);
    if (!ok)
        return std::unexpected(
            ApiError::invalid_endpoint(fmt::format("invalid console id `{}`", console_id)));
    auto url = http::Url::parse(fmt::format(
        "https://{}/v1/connector/consoles/{}/proxy/network/integration/v1/", vendor_cloud_host, trimmed));
    if (!url)
        return std::unexpected(
            ApiError::invalid_endpoint(fmt::format("invalid connector base: {}", url.error())));
    return finish(ApiEndpointKind::connector_proxy, std::move(*url));
}

std::expected<Endpoint, ApiError> Endpoint::generic(std::string_view base_url) {
    const std::string_view trimmed = trim(base_url);
    auto url = http::Url::parse(trimmed);
    if (!url)
        return std::unexpected(ApiError::invalid_endpoint(
            fmt::format("invalid base URL `{}`: {}", core::mask_query(trimmed), url.error())));
    if (url->scheme() != "https" && url->scheme() != "http")
        return std::unexpected(ApiError::invalid_endpoint(
            fmt::format("base URL must be http or https, got `{}`", url->scheme())));
    if (!url->host() || http::host_text(*url->host()).empty())
        return std::unexpected(ApiError::invalid_endpoint("base URL has no host"));
    if (!url->username().empty() || (url->password() && !url->password()->empty()))
        return std::unexpected(
            ApiError::invalid_endpoint("base URL must not embed credentials (use the auth scheme)"));
    // A query or fragment is dropped without an error, since only the path serves as a base.
    url->clear_query();
    url->clear_fragment();
    const std::string path = url->pathname();
    // A relative reference replaces whatever follows the last slash, so a base of `/api/v2` would
    // turn `sites` into `/api/sites`. The loop splits that path into `api` and `v2`, the empty
    // segment is added, and the base becomes `/api/v2/`.
    if (path.empty() || !path.ends_with('/')) {
        std::vector<std::string> segments;
        std::size_t start = 1;
        while (start <= path.size()) {
            const auto slash = path.find('/', start);
            segments.push_back(
                path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        segments.emplace_back();
        url->set_pathname_segments(std::move(segments));
    }
    return finish(ApiEndpointKind::generic, std::move(*url));
}

// Plain http passes for the generic kind alone; the other kinds must be https.
std::expected<Endpoint, ApiError> Endpoint::finish(ApiEndpointKind kind, http::Url url) {
    const bool generic = kind == ApiEndpointKind::generic;
    if (url.scheme() != "https" && !(generic && url.scheme() == "http"))
        return std::unexpected(ApiError::invalid_endpoint(
            fmt::format("endpoint must be https{}, got `{}`", generic ? " or http" : "", url.scheme())));
    if (!url.host() || http::host_text(*url.host()).empty())
        return std::unexpected(ApiError::invalid_endpoint("endpoint has no host"));
    const std::string path = url.pathname();
    if (path.empty() || !path.ends_with('/'))
        return std::unexpected(ApiError::invalid_endpoint("endpoint base path must end in `/`"));
    return Endpoint(std::move(url), kind);
}

std::expected<Endpoint, ApiError> Endpoint::for_kind(ApiEndpointKind kind, std::string_view field) {
    switch (kind) {
        case ApiEndpointKind::site_manager:
            return site_manager();
        case ApiEndpointKind::network_local:
            return network_local(field);
        case ApiEndpointKind::connector_proxy:
            return connector_proxy(field);
        case ApiEndpointKind::generic:
            break;
    }
    return generic(field);
}

std::expected<http::Url, ApiError> Endpoint::confine(std::string_view path) const {
    // `sites` lands below the base, a leading slash starts from the host's root, and an absolute
    // URL replaces the base altogether. The checks therefore run on the resolved URL, not on the
    // text given.
    auto resolved = http::Url::parse(path, &m_base);
    if (!resolved) return std::unexpected(ApiError::invalid_path(std::string(path), resolved.error()));
    if (!resolved->same_origin(m_base))
        return std::unexpected(ApiError::escapes_host(origin_display(m_base), origin_display(*resolved)));
    // A user name or password in the request URL would make the HTTP client
    // send its own Authorization header: credentials never stand in a URL.
    if (!resolved->username().empty() || (resolved->password() && !resolved->password()->empty()))
        return std::unexpected(ApiError::invalid_path(std::string(path), "credentials in a URL"));
    const std::string base_path = m_base.pathname();
    const std::string resolved_path = resolved->pathname();
    // Because the base ends in a slash, `/apix/sites` fails the prefix test against `/api/`. The
    // search for a percent sign or semicolon covers the path, not the query, and reports the same
    // escapes_base error.
    if (!resolved_path.starts_with(base_path) || resolved_path.find_first_of("%;") != std::string::npos)
        return std::unexpected(ApiError::escapes_base(base_path));
    return std::move(*resolved);
}

std::string origin_display(const http::Url& url) {
    // Tested before the host is dereferenced below, as a URL with an opaque origin may have none.
    if (!url.has_tuple_origin()) return "<opaque>";
    return fmt::format("{}://{}:{}", url.scheme(), http::host_serialized(*url.host()),
                       url.port_or_default().value_or(0));
}

}  // namespace corvane::api
