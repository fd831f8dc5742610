#pragma once

// The one error of the cloud service client and its token store. Messages are
// exact: the interface and the chat recognise errors by pieces of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/error.hpp"

namespace corvane::cloud_client {

enum class ErrorKind {
    http,
    tls_trust,
    status,
    quota_exceeded,
    rate_limited,
    spend_paused,
    model_not_allowed,
    auth_expired,
    not_signed_in,
    keychain,
    invalid_response,
    internal,
};

class Error {
public:
    // A request that got no response: a rejected server certificate anywhere
    // in the failure is `tls_trust`, anything else `http`.
    static Error from_send(http::HttpError failure);

    static Error http(http::HttpError failure) { return Error(ErrorKind::http, std::move(failure)); }
    static Error tls_trust() { return Error(ErrorKind::tls_trust); }
    static Error status(std::uint16_t status, std::string body);
    static Error quota_exceeded(std::optional<std::string> reason);
    static Error rate_limited(std::optional<std::uint64_t> retry_after_seconds);
    static Error spend_paused(std::optional<std::string> paused_until);
    static Error model_not_allowed(std::vector<std::string> allowed_models);
    static Error auth_expired() { return Error(ErrorKind::auth_expired); }
    static Error not_signed_in() { return Error(ErrorKind::not_signed_in); }
    // `failure` is the keyring's own text for its failure.
    static Error keychain(std::string failure) { return Error(ErrorKind::keychain, std::move(failure)); }
    static Error invalid_response(std::string text) {
        return Error(ErrorKind::invalid_response, std::move(text));
    }
    static Error internal(std::string text) { return Error(ErrorKind::internal, std::move(text)); }

    ErrorKind kind() const noexcept { return m_kind; }
    std::string message() const;
    // The case's name with its data, for logs that need more than the message.
    std::string debug() const;

    // The data of each case; empty or zero for the other cases.
    const http::HttpError* http_error() const { return std::get_if<http::HttpError>(&m_data); }
    std::uint16_t status_code() const noexcept { return m_status; }
    const std::string& body() const noexcept { return text(); }
    const std::optional<std::string>& reason() const noexcept { return m_optional_text; }
    const std::optional<std::string>& paused_until() const noexcept { return m_optional_text; }
    std::optional<std::uint64_t> retry_after_seconds() const noexcept { return m_retry_after; }
    const std::vector<std::string>& allowed_models() const noexcept { return m_allowed_models; }
    // The text of keychain, invalid_response and internal, and the body of status.
    const std::string& text() const noexcept;

private:
    explicit Error(ErrorKind kind) : m_kind(kind) {}
    Error(ErrorKind kind, http::HttpError failure) : m_kind(kind), m_data(std::move(failure)) {}
    Error(ErrorKind kind, std::string text) : m_kind(kind), m_data(std::move(text)) {}

    ErrorKind m_kind;
    std::variant<std::monostate, http::HttpError, std::string> m_data;
    std::uint16_t m_status = 0;
    std::optional<std::string> m_optional_text;
    std::optional<std::uint64_t> m_retry_after;
    std::vector<std::string> m_allowed_models;
};

// The error of a reply whose status is not a success, read from the service's
// JSON error body when it names a code of its own.
Error error_for_status(std::uint16_t status, std::string body);

// What the message of `Status` shows of a body: control characters dropped,
// at most 200 characters.
std::string body_snippet(std::string_view body);

}  // namespace corvane::cloud_client
