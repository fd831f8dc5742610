#pragma once

// The one authenticated client of the cloud service. Every call carries the
// stored access token; a 401 makes the callers of that moment share one token
// refresh (a single flight) and repeat their call once.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud_client/error.hpp"
#include "cloud_client/me.hpp"
#include "cloud_client/tokens.hpp"
#include "core/secret_string.hpp"
#include "http/client.hpp"
#include "rt/mutex.hpp"

namespace corvane::cloud_client {

// A JSON request body. A secret one carries a credential (the user's own
// provider key): it lives only in buffers that are wiped, the client's copy
// for the repeat after a refresh included, and each copy handed to the wire
// is wiped when its transfer ends. No body is ever logged.
class RequestBody {
public:
    static RequestBody plain(std::string json) {
        return RequestBody(core::SecretString(std::move(json)), false);
    }
    static RequestBody secret(core::SecretString json) { return RequestBody(std::move(json), true); }

    std::string_view view() const { return m_json.view(); }
    bool is_secret() const { return m_secret; }

private:
    RequestBody(core::SecretString json, bool secret) : m_json(std::move(json)), m_secret(secret) {}

    core::SecretString m_json;
    bool m_secret;
};

class CorvaneCloudClient {
public:
    static constexpr std::chrono::seconds request_timeout{30};

    // The application's client: tokens in the keyring under keyring_account().
    static std::expected<std::shared_ptr<CorvaneCloudClient>, Error> default_client(std::string api_origin,
                                                                                    bool strict_tls);
    static std::shared_ptr<CorvaneCloudClient> new_with_trust(std::shared_ptr<TokenStore> tokens,
                                                              bool strict_tls);

    CorvaneCloudClient(std::string base_url, http::Client http, std::shared_ptr<TokenStore> tokens);

    const std::string& base_url() const { return m_base_url; }
    void set_base_url(std::string base_url) { m_base_url = std::move(base_url); }
    const std::shared_ptr<TokenStore>& tokens() const { return m_tokens; }

    // A response with a 2xx status and its body unread. `body` is JSON text.
    asio::awaitable<std::expected<http::Response, Error>> authenticated_request(
        std::string method, std::string path, std::optional<std::string> body,
        std::optional<std::chrono::milliseconds> time_limit);
    asio::awaitable<std::expected<http::Response, Error>> authenticated_request(
        std::string method, std::string path, RequestBody body,
        std::optional<std::chrono::milliseconds> time_limit);

    asio::awaitable<std::expected<MeResponse, Error>> me();
    asio::awaitable<std::expected<void, Error>> signout();
    asio::awaitable<std::expected<void, Error>> accept_terms(std::string version);
    asio::awaitable<std::expected<void, Error>> resume_spend_pause();
    // Model relay streams: no total time limit.
    asio::awaitable<std::expected<http::Response, Error>> messages_stream(RequestBody body);
    asio::awaitable<std::expected<http::Response, Error>> responses_stream(RequestBody body);

    asio::awaitable<std::expected<void, Error>> seed_tokens(core::SecretString access,
                                                            core::SecretString refresh);
    asio::awaitable<bool> is_signed_in();

private:
    asio::awaitable<std::expected<http::Response, Error>> request_with_retry(
        std::string method, std::string path, std::optional<RequestBody> body,
        std::optional<std::chrono::milliseconds> time_limit);
    asio::awaitable<std::expected<http::Response, Error>> send_with_token(
        const std::string& method, const std::string& path, const core::SecretString& access,
        std::optional<std::chrono::milliseconds> time_limit, const std::optional<RequestBody>& body);
    asio::awaitable<std::expected<void, Error>> refresh_single_flight(const TokenPair& stale);
    asio::awaitable<std::expected<void, Error>> refresh(const TokenPair& current);

    std::string m_base_url;
    http::Client m_http;
    std::shared_ptr<TokenStore> m_tokens;
    rt::Mutex m_refresh_gate;
};

// A non-2xx response becomes the service's error; a 2xx one is returned.
asio::awaitable<std::expected<http::Response, Error>> ok_or_status_err(http::Response response);

}  // namespace corvane::cloud_client
