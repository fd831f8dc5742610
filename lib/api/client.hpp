#pragma once

// The one HTTP client of every API session and of the agent's GETs: one
// connection pool, no proxy, no redirects, a 10 s connect limit, the machine's
// trust store plus per-host certificate pins, and bounded replies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/auth.hpp"
#include "api/endpoint.hpp"
#include "api/error.hpp"
#include "cloud_client/tls.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace corvane::api {

using cloud_client::CertDigest;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ApiResponse {
    std::uint16_t status = 0;
    // Names in lower case; at most `header_pairs` pairs, values cut at `header_value` bytes.
    HeaderPairs headers;
    std::string body;
    bool truncated = false;
};

struct ApiLimits {
    // Connect, send, response head and body together.
    std::chrono::milliseconds exchange{std::chrono::seconds(60)};
    std::size_t body = 8 * 1024 * 1024;
    std::size_t header_pairs = 100;
    std::size_t header_value = 4096;
};

// Whether a request body carries a credential (it is then wiped once sent).
enum class BodySecrecy { plain, secret };

class ApiClient {
public:
    ApiClient();
    explicit ApiClient(ApiLimits limits);

    // Every pair appended in order; a name that is not a token, or a value
    // with a control character other than tab, fails naming the header.
    static std::expected<HeaderMap, ApiError> build_header_map(const HeaderPairs& pairs);

    // Pins the certificate digest for a host key (see pin_host_key) and drops
    // what was pending for it.
    void trust_pin(const std::string& host_key, const CertDigest& digest);
    // The digest of the last certificate the host presented and the machine's
    // store refused; stays until trusted.
    std::optional<CertDigest> pending_cert(const std::string& host_key) const;

    // One request under the exchange limit. The auth replaces any header of
    // the name it owns.
    asio::awaitable<std::expected<ApiResponse, ApiError>> send(
        std::string method, http::Url url, HeaderMap headers, std::optional<std::string> body,
        const AppliedAuth& auth, BodySecrecy secrecy = BodySecrecy::plain) const;
    // The user's request: path confined, method checked (case kept), headers built.
    asio::awaitable<std::expected<ApiResponse, ApiError>> send_human(
        const Endpoint& endpoint, std::string method, std::string path, const HeaderPairs& headers,
        std::optional<std::string> body, const AppliedAuth& auth,
        BodySecrecy secrecy = BodySecrecy::plain) const;

    const ApiLimits& limits() const { return m_limits; }

    // The HTTP pool's loop (see http::Client::executor).
    asio::any_io_executor executor(const asio::any_io_executor& fallback) const {
        return m_http.executor(fallback);
    }

private:
    asio::awaitable<std::expected<ApiResponse, ApiError>> exchange(http::Request request,
                                                                   http::Url url) const;

    ApiLimits m_limits;
    std::shared_ptr<cloud_client::HostDigestTable> m_pins;
    std::shared_ptr<cloud_client::HostDigestTable> m_pending;
    http::Client m_http;
};

// The key an endpoint's pin and pending certificate are filed under: the
// verifier's own (host and port, cloud_client::host_key).
std::string pin_host_key(const Endpoint& endpoint);

// 64 lower-case hex digits.
std::string hex32_encode(const CertDigest& digest);
// Exactly 64 hex digits, either case; nothing else.
std::optional<CertDigest> hex32_decode(std::string_view text);

}  // namespace corvane::api
