#pragma once

// The HTTP client: libcurl's multi-socket interface driven by the runtime's
// event loop (no thread per request). Bodies stream in as they arrive; a slow
// reader pauses the transfer instead of buffering without bound. Dropping a
// Response, or cancelling the coroutine that waits on it, aborts the transfer.
//
// Every client follows no redirects (a 3xx comes back as it arrived) and adds
// neither `Expect: 100-continue` nor an `Accept` header of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/secret_string.hpp"
#include "http/error.hpp"

namespace corvane::http {

namespace detail {
class Multi;
class Transfer;
struct ClientShared;
}  // namespace detail

enum class ProxyUse {
    // No proxy of any kind; proxies named by the environment are ignored too.
    none,
    // libcurl's own rules: the *_proxy environment variables.
    from_environment,
};

// Where a server's certificate chain may end.
enum class TrustAnchors {
    // The machine's trust store, as libcurl was built to find it (administrators'
    // additions included).
    system,
    // Only the certificates of `TlsSettings::anchors_pem`; the machine's store and
    // OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR are not consulted.
    pem,
};

// A second opinion on a server certificate the trust anchors rejected (chain or
// name). Called during the handshake on a runtime thread; it must not block.
class ServerCertVerifier {
public:
    virtual ~ServerCertVerifier() = default;
    // What the verifier would accept for `host`:`port` beyond the anchors, as
    // text, read once when a request is prepared. Connections are pooled apart
    // per text: a connection accepted under one set of terms is never reused
    // by a request made under others (a changed pin, say), and its handshake is
    // judged by the terms read for it, not by whatever holds later.
    virtual std::string terms(const std::string& host, std::uint16_t port) const = 0;
    // `host` and `port` are the request's as libcurl reads them (IPv6 without
    // brackets); `leaf_der` is the server's own certificate; `terms` what
    // terms() gave for this request. True accepts.
    virtual bool accept_rejected(const std::string& host, std::uint16_t port,
                                 std::span<const unsigned char> leaf_der, const std::string& terms) = 0;
};

struct TlsSettings {
    TrustAnchors anchors = TrustAnchors::system;
    std::string anchors_pem;
    // TLS 1.2 and 1.3 only.
    bool tls12_minimum = false;
    std::shared_ptr<ServerCertVerifier> verifier;
};

struct ClientConfig {
    ProxyUse proxy = ProxyUse::none;
    // Name resolution, TCP connect and TLS handshake together.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // From sending until the whole body has been read; absent: no limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Empty: no User-Agent header.
    std::string user_agent{};
    TlsSettings tls{};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Sent as "Authorization: Bearer ..."; the copies made for the wire are
    // wiped when the transfer ends.
    std::optional<core::SecretString> bearer_token;
    // The body carries a credential: wiped when the transfer ends.
    bool secret_body = false;
    // Header values may carry credentials (cookies, tokens): wiped likewise.
    bool secret_headers = false;
    // Replaces the client's total time limit for this request.
    std::optional<std::chrono::milliseconds> total_timeout;
};

class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    long status() const { return m_status; }
    const Headers& headers() const { return m_headers; }

    // The next piece of the body as it arrived; nullopt at its end.
    asio::awaitable<std::expected<std::optional<std::string>, HttpError>> read_some();
    // The rest of the body; fails with too_large past `limit` bytes.
    asio::awaitable<std::expected<std::string, HttpError>> read_all(std::size_t limit);

    struct CappedBody {
        std::string bytes;
        // More than `limit` bytes arrived; the rest is never read.
        bool truncated = false;
    };
    // The rest of the body, or its first `limit` bytes. It is gathered in one
    // buffer, handed over whole, and the reader is woken once: for a body of
    // megabytes, no pause for the reader and no copy from piece to piece.
    asio::awaitable<std::expected<CappedBody, HttpError>> read_capped(std::size_t limit);

private:
    friend class Client;
    explicit Response(std::shared_ptr<detail::Transfer> transfer);

    std::shared_ptr<detail::Transfer> m_transfer;
    long m_status = 0;
    Headers m_headers;
};

// A cheap, shareable handle over one connection pool. The pool binds to the
// executor of the first request; a client is meant to live on one runtime.
class Client {
public:
    Client();
    explicit Client(ClientConfig config);

    const ClientConfig& config() const;

    // Sends the request and completes once the response head has arrived.
    asio::awaitable<std::expected<Response, HttpError>> send(Request request) const;

    // The loop the pool runs on; it binds to `fallback` when no request has
    // bound it yet. A request sent from this loop, and read there, wakes no
    // other thread between its start and its last byte.
    asio::any_io_executor executor(const asio::any_io_executor& fallback) const;

private:
    std::shared_ptr<detail::ClientShared> m_shared;
};

// The host this client would connect to for `url` as libcurl reads it (IPv4
// normalised, IPv6 in brackets); nullopt when libcurl cannot read the URL.
// Checks that rely on a URL's host use it to make sure the host they approved
// is the one the request goes to.
std::optional<std::string> url_host(std::string_view url);
// The port `url` names, or its scheme's default.
std::optional<std::uint16_t> url_port(std::string_view url);

}  // namespace corvane::http
