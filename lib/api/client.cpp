/*
 * Sends requests to a controller's API and returns capped, valid UTF-8 answers. send_human
 * validates what the caller typed and passes it to send, which attaches the session's
 * authentication and runs exchange under one overall time limit. Two tables shared with the TLS
 * configuration, one of trusted certificate digests and one of pending ones, are keyed by host;
 * trusting a certificate moves its host from the second to the first. The helpers at the end make
 * the host key and convert digests to and from hex.
 */
#include "api/client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "rt/timeout.hpp"

namespace corvane::api {

namespace {

// Takes the tables by shared pointer so that the TLS configuration and the ApiClient work on the
// same objects, and a pin added later needs no new client.
http::Client make_http(std::shared_ptr<cloud_client::HostDigestTable> pins,
                       std::shared_ptr<cloud_client::HostDigestTable> pending) {
    http::ClientConfig config;
    config.proxy = http::ProxyUse::none;
    config.connect_timeout = std::chrono::seconds(10);
    config.user_agent = std::string(cloud_client::cloud_user_agent);
    config.tls = cloud_client::pinned_os_store_tls_config(std::move(pins), std::move(pending));
    return http::Client(std::move(config));
}

// Cut at the largest character boundary not above `limit` bytes, then "…".
std::string cap_value(std::string value, std::size_t limit) {
    if (value.size() <= limit) return value;
    // `limit` is inside the string here, so value[cut] is valid. Bytes of the form 10xxxxxx
    // continue a character: with limit 4, "abcé" has its fifth byte inside "é", so the cut moves
    // back to 3 and gives "abc…". The mark adds three bytes, so a result can exceed the limit by
    // that much.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    value.resize(cut);
    value += "\u2026";
    return value;
}

int hex_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

ApiClient::ApiClient() : ApiClient(ApiLimits{}) {
}

// m_http is built from the two tables, so both must be declared before it in the class.
ApiClient::ApiClient(ApiLimits limits)
    : m_limits(limits),
      m_pins(std::make_shared<cloud_client::HostDigestTable>()),
      m_pending(std::make_shared<cloud_client::HostDigestTable>()),
      m_http(make_http(m_pins, m_pending)) {
}

std::expected<HeaderMap, ApiError> ApiClient::build_header_map(const HeaderPairs& pairs) {
    HeaderMap map;
    map.reserve(pairs.size());
    for (const auto& [name, value] : pairs) {
        // One bad pair refuses the whole list. The error carries the name only, since the value
        // may be a secret.
        if (!is_token(name) || !is_header_value(value))
            return std::unexpected(ApiError::invalid_header(name));
        map.push_back(HeaderField{ascii_lower(name), core::SecretString(std::string_view(value)),
                                  is_sensitive_header(name)});
    }
    return map;
}

// Records the digest as trusted and drops the host's pending entry. Both tables use the lower-case
// key, as pending_cert does, so the letter case of the host does not matter.
void ApiClient::trust_pin(const std::string& host_key, const CertDigest& digest) {
    const std::string key = ascii_lower(host_key);
    m_pins->set(key, digest);
    m_pending->erase(key);
}

std::optional<CertDigest> ApiClient::pending_cert(const std::string& host_key) const {
    return m_pending->get(ascii_lower(host_key));
}

asio::awaitable<std::expected<ApiResponse, ApiError>> ApiClient::send(std::string method, http::Url url,
                                                                      HeaderMap headers,
                                                                      std::optional<std::string> body,
                                                                      const AppliedAuth& auth,
                                                                      BodySecrecy secrecy) const {
    // The session's authentication owns its header, so a value the caller supplied under that name
    // is dropped.
    if (auto owned = auth.owned_header()) remove_header(headers, *owned);
    if (auto applied = auth.apply(headers); !applied) co_return std::unexpected(applied.error());

    http::Request request;
    request.method = std::move(method);
    request.url = url.href();
    // Set for each request, because the values copied below can include the credential and the
    // caller's own cookies or tokens.
    request.secret_headers = true;
    request.headers.reserve(headers.size());
    for (auto& field : headers) request.headers.emplace_back(field.name, std::string(field.value.view()));
    // An empty body is still a body; only an absent one leaves the request without it and its
    // secrecy flag unset.
    if (body) {
        request.body = std::move(*body);
        request.secret_body = secrecy == BodySecrecy::secret;
    }
    // The coroutine does not start until awaited, so the limit covers connecting, sending and
    // reading the body together. The URL is moved here, after its text was taken for the request.
    auto op = exchange(std::move(request), std::move(url));
    auto outcome = co_await rt::timeout(m_limits.exchange, std::move(op));
    // Two layers: an empty outcome means the time ran out, otherwise it holds the exchange's own
    // result or error.
    if (!outcome) co_return std::unexpected(ApiError::timeout());
    co_return std::move(*outcome);
}

asio::awaitable<std::expected<ApiResponse, ApiError>> ApiClient::exchange(http::Request request,
                                                                          http::Url url) const {
    auto sent = co_await m_http.send(std::move(request));
    if (!sent) {
        // Order matters: a timeout keeps its own error, then a hint about the default port is
        // tried, and the plain transport message is the last resort.
        if (sent.error().kind() == http::HttpErrorKind::timeout)
            co_return std::unexpected(ApiError::timeout());
        if (auto hint = default_port_hint(url, socket_failure(sent.error())))
            co_return std::unexpected(*hint);
        co_return std::unexpected(ApiError::transport(sent.error().message()));
    }
    http::Response response = std::move(*sent);
    ApiResponse out;
    out.status = static_cast<std::uint16_t>(response.status());
    for (const auto& [name, value] : response.headers()) {
        // Headers past the limit are dropped; `truncated` reports on the body alone.
        if (out.headers.size() >= m_limits.header_pairs) break;
        out.headers.emplace_back(ascii_lower(name),
                                 cap_value(core::utf8_lossy(value), m_limits.header_value));
    }
    auto read = co_await response.read_capped(m_limits.body);
    if (!read) co_return std::unexpected(ApiError::transport(read.error().message()));
    std::string& body = read->bytes;
    // A body cut at the limit can end inside a character; it then fails the check below and is
    // repaired by the lossy conversion.
    out.truncated = read->truncated;
    // Valid text, the usual case, is kept as it is rather than copied.
    out.body = core::utf8_valid_up_to(body) == body.size() ? std::move(body) : core::utf8_lossy(body);
    co_return out;
}

// Checks path, method and headers in that order and reports the first problem before anything is
// sent. Endpoint, headers and auth are held by reference, so they must outlive the awaited call.
asio::awaitable<std::expected<ApiResponse, ApiError>> ApiClient::send_human(
    const Endpoint& endpoint, std::string method, std::string path, const HeaderPairs& headers,
    std::optional<std::string> body, const AppliedAuth& auth, BodySecrecy secrecy) const {
    auto url = endpoint.confine(path);
    if (!url) co_return std::unexpected(url.error());
    const std::string_view verb = core::trim_ascii_space(method);
    if (!is_token(verb)) co_return std::unexpected(ApiError::invalid_method(method));
    auto map = build_header_map(headers);
    if (!map) co_return std::unexpected(map.error());
    // `verb` is a view into `method`, so the trimmed text is copied to be handed on. Its letter
    // case is kept.
    std::string verb_text(verb);
    co_return co_await send(std::move(verb_text), std::move(*url), std::move(*map), std::move(body), auth,
                            secrecy);
}

// Needs a base URL with a host. Filling in the default port gives a URL that omits it the same key
// as one that spells it out.
std::string pin_host_key(const Endpoint& endpoint) {
    const auto& base = endpoint.base();
    return cloud_client::host_key(http::host_text(*base.host()), base.port_or_default());
}

std::string hex32_encode(const CertDigest& digest) {
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) out += fmt::format("{:02x}", b);
    return out;
}

// Takes exactly 64 hex digits in either letter case; separators such as ':' are refused.
std::optional<CertDigest> hex32_decode(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    CertDigest out{};
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hex_nibble(text[2 * i]);
        const int lo = hex_nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return out;
}

}  // namespace corvane::api
