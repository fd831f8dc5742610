/*
 * Words API errors for the user and works out when a failed connection deserves advice about the
 * port. socket_failure reduces an HTTP client error to refused, timed out or other;
 * default_port_hint combines that with the URL and returns a more helpful ApiError, or nothing
 * when no advice applies.
 */
#include "api/error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace corvane::api {

// m_subject and m_detail hold different things for each kind, so a case here must match the
// ApiError factory that filled them.
std::string ApiError::message() const {
    switch (m_kind) {
        case ApiErrorKind::invalid_endpoint:
            return fmt::format("invalid API endpoint: {}", m_subject);
        case ApiErrorKind::invalid_path:
            return fmt::format("request path `{}` is not a valid URL reference: {}", m_subject, m_detail);
        case ApiErrorKind::escapes_host:
            return fmt::format("request escapes the controller host (endpoint {}, resolved {})", m_subject,
                               m_detail);
        case ApiErrorKind::escapes_base:
            return fmt::format("request path escapes the controller's API base `{}`", m_subject);
        case ApiErrorKind::invalid_method:
            return fmt::format("invalid HTTP method `{}`", m_subject);
        case ApiErrorKind::invalid_header:
            return fmt::format("invalid request header `{}`", m_subject);
        case ApiErrorKind::invalid_api_key:
            return "the API key is not a valid HTTP header value";
        case ApiErrorKind::timeout:
            return "API request timed out";
        case ApiErrorKind::nothing_listening:
            return fmt::format(
                "nothing is listening on {0}:443 — did you mean {0}:8443? Self-hosted controllers commonly "
                "serve "
                "their API on 8443 (UniFi Network Application, Cisco vManage); UniFi OS consoles use 443. "
                "Add the "
                "port to the controller host.",
                m_subject);
        case ApiErrorKind::no_response:
            return fmt::format(
                "no response from {0}:443 — if the controller serves its API on 8443, add the port to the "
                "controller host ({0}:8443). Otherwise this machine cannot reach {0}:443 — check the "
                "firewall / "
                "cloud security group / VPN. Corvane connects directly and ignores any HTTP proxy.",
                m_subject);
        case ApiErrorKind::transport:
            return fmt::format("HTTP transport error: {}", m_subject);
    }
    // Reached only by a value outside the enumerators, as each case above returns.
    return m_subject;
}

SocketFailure socket_failure(const http::HttpError& error) {
    // The system's errno decides first, whatever the error's kind. A connect timeout without
    // ETIMEDOUT is then recognised by kind and flag, while a timeout at a later stage without that
    // errno counts as other.
    if (error.os_errno() == ECONNREFUSED) return SocketFailure::refused;
    if (error.os_errno() == ETIMEDOUT) return SocketFailure::timed_out;
    if (error.kind() == http::HttpErrorKind::connect && error.is_connect_timeout())
        return SocketFailure::timed_out;
    return SocketFailure::other;
}

std::optional<ApiError> default_port_hint(const http::Url& url, SocketFailure failure) {
    // A port in the URL means the user has already chosen one, so advice to add it would mislead.
    if (url.scheme() != "https" || url.port() || !url.host()) return std::nullopt;
    std::string host = http::host_serialized(*url.host());
    // The lowered copy serves the comparison only; the message shows the host as serialised.
    std::string lowered = host;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    if (lowered == vendor_cloud_host) return std::nullopt;
    switch (failure) {
        case SocketFailure::refused:
            return ApiError::nothing_listening(std::move(host));
        case SocketFailure::timed_out:
            return ApiError::no_response(std::move(host));
        case SocketFailure::other:
            break;
    }
    return std::nullopt;
}

}  // namespace corvane::api
