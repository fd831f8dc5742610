#pragma once

#include <string>

namespace corvane::http {

enum class HttpErrorKind {
    // The connection could not be made: name resolution, TCP connect, TLS
    // handshake or certificate check, or the connect timeout.
    connect,
    // The total time limit of the request passed.
    timeout,
    // Anything else on the wire: a broken connection, a protocol error.
    transport,
    // The caller dropped or cancelled the request.
    cancelled,
    // A body or line grew past its limit.
    too_large,
    // The request itself could not be set up (a bad URL, an unsupported scheme).
    invalid_request,
    // The body arrived whole but is not what the caller expected.
    decode,
};

class HttpError {
public:
    HttpError(HttpErrorKind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}

    // A connect failure because the TLS layer rejected the server's
    // certificate (untrusted issuer, expired, wrong name, pin mismatch).
    static HttpError certificate_rejected(std::string detail) {
        HttpError e(HttpErrorKind::connect, std::move(detail));
        e.m_certificate_rejected = true;
        return e;
    }

    HttpErrorKind kind() const { return m_kind; }
    const std::string& detail() const { return m_detail; }
    bool is_certificate_rejected() const { return m_certificate_rejected; }
    // The operating system's error number behind a failed connection (errno
    // of the last socket call libcurl saw), 0 when there was none.
    int os_errno() const { return m_os_errno; }
    HttpError& with_os_errno(int e) {
        m_os_errno = e;
        return *this;
    }
    // A Connect failure because the connect time limit passed.
    bool is_connect_timeout() const { return m_connect_timeout; }
    HttpError& with_connect_timeout() {
        m_connect_timeout = true;
        return *this;
    }
    std::string message() const;

private:
    HttpErrorKind m_kind;
    std::string m_detail;
    bool m_certificate_rejected = false;
    int m_os_errno = 0;
    bool m_connect_timeout = false;
};

// Text a server supplied, made fit to show: control characters dropped and the
// rest cut to `max_chars` characters.
std::string clean_server_text(std::string_view text, std::size_t max_chars = 160);

}  // namespace corvane::http
