#pragma once

// The one error type of the API library, and the hint that turns a refused or
// silent port 443 into advice about the controller's usual 8443.

#include <string>

#include "http/error.hpp"
#include "http/url.hpp"

namespace corvane::api {

enum class ApiErrorKind {
    invalid_endpoint,
    invalid_path,
    escapes_host,
    escapes_base,
    invalid_method,
    invalid_header,
    invalid_api_key,
    timeout,
    nothing_listening,
    no_response,
    transport,
};

class ApiError {
public:
    static ApiError invalid_endpoint(std::string message) {
        return {ApiErrorKind::invalid_endpoint, std::move(message)};
    }
    static ApiError invalid_path(std::string path, std::string parse_error) {
        return {ApiErrorKind::invalid_path, std::move(path), std::move(parse_error)};
    }
    static ApiError escapes_host(std::string endpoint_origin, std::string resolved_origin) {
        return {ApiErrorKind::escapes_host, std::move(endpoint_origin), std::move(resolved_origin)};
    }
    static ApiError escapes_base(std::string base_path) {
        return {ApiErrorKind::escapes_base, std::move(base_path)};
    }
    static ApiError invalid_method(std::string method) {
        return {ApiErrorKind::invalid_method, std::move(method)};
    }
    static ApiError invalid_header(std::string name) {
        return {ApiErrorKind::invalid_header, std::move(name)};
    }
    static ApiError invalid_api_key() { return {ApiErrorKind::invalid_api_key, {}}; }
    static ApiError timeout() { return {ApiErrorKind::timeout, {}}; }
    static ApiError nothing_listening(std::string host) {
        return {ApiErrorKind::nothing_listening, std::move(host)};
    }
    static ApiError no_response(std::string host) { return {ApiErrorKind::no_response, std::move(host)}; }
    static ApiError transport(std::string client_text) {
        return {ApiErrorKind::transport, std::move(client_text)};
    }

    ApiErrorKind kind() const { return m_kind; }
    std::string message() const;
    bool operator==(const ApiError&) const = default;

private:
    ApiError(ApiErrorKind kind, std::string subject, std::string detail = {})
        : m_kind(kind), m_subject(std::move(subject)), m_detail(std::move(detail)) {}
    ApiErrorKind m_kind;
    // What the message names: the endpoint text, path, endpoint origin, API
    // base, method, header name, host, or the HTTP client's own text.
    std::string m_subject;
    // The parse error of InvalidPath, the resolved origin of EscapesHost.
    std::string m_detail;
};

enum class SocketFailure { refused, timed_out, other };

// The controller vendor's cloud API host, shared by the cloud endpoints and
// the port hint.
inline constexpr std::string_view vendor_cloud_host = "api.ui.com";

SocketFailure socket_failure(const http::HttpError& error);
// NothingListening / NoResponse for an https URL on the default port of a
// host other than the vendor's cloud; none otherwise.
std::optional<ApiError> default_port_hint(const http::Url& url, SocketFailure failure);

}  // namespace corvane::api
