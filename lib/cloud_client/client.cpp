/*
 * Sends the cloud service's calls with the stored access token and turns each outcome into a
 * response or an Error. Apart from the refresh call itself, requests pass through
 * request_with_retry, which reads the token pair, sends, and on a 401 refreshes and sends once
 * more; ok_or_status_err then sorts the final status. The token store is the shared state:
 * refreshes run one at a time behind m_refresh_gate, and callers pick up the new pair by reading
 * the store again. A client from new_with_trust has an empty base URL, so set_base_url must come
 * before its first request.
 */
#include "cloud_client/client.hpp"

#include "cloud_client/auth.hpp"
#include "cloud_client/tls.hpp"
#include "core/json.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/try.hpp"

namespace corvane::cloud_client {

namespace {

// Far above any error body or account record the service sends.
constexpr std::size_t body_limit = 4 * 1024 * 1024;

// The HTTP layer takes milliseconds, so the 30 seconds become 30000 here. The relay streams do not
// use this limit.
constexpr std::chrono::milliseconds ordinary_limit =
    std::chrono::duration_cast<std::chrono::milliseconds>(CorvaneCloudClient::request_timeout);

}  // namespace

std::expected<std::shared_ptr<CorvaneCloudClient>, Error> CorvaneCloudClient::default_client(
    std::string api_origin, bool strict_tls) {
    auto store = std::make_shared<KeyringTokenStore>(keyring_account());
    auto client = new_with_trust(std::move(store), strict_tls);
    client->set_base_url(std::move(api_origin));
    return client;
}

std::shared_ptr<CorvaneCloudClient> CorvaneCloudClient::new_with_trust(std::shared_ptr<TokenStore> tokens,
                                                                       bool strict_tls) {
    return std::make_shared<CorvaneCloudClient>(std::string(), build_http_client(strict_tls),
                                                std::move(tokens));
}

CorvaneCloudClient::CorvaneCloudClient(std::string base_url, http::Client http,
                                       std::shared_ptr<TokenStore> tokens)
    : m_base_url(std::move(base_url)), m_http(std::move(http)), m_tokens(std::move(tokens)) {
}

// A 2xx response is handed back unread so that the caller can stream it. For other statuses a body
// that cannot be read counts as empty, so the status still reaches the caller: a 503 with a broken
// body becomes a status error with 503 and no text.
asio::awaitable<std::expected<http::Response, Error>> ok_or_status_err(http::Response response) {
    const long status = response.status();
    if (status >= 200 && status <= 299) co_return std::move(response);
    auto body = co_await response.read_all(body_limit);
    co_return std::unexpected(
        error_for_status(static_cast<std::uint16_t>(status), body ? std::move(*body) : std::string()));
}

// Makes one attempt and does not judge the status: a 401 or 500 comes back as a response, and only
// a request that got no response is an error here.
asio::awaitable<std::expected<http::Response, Error>> CorvaneCloudClient::send_with_token(
    const std::string& method, const std::string& path, const core::SecretString& access,
    std::optional<std::chrono::milliseconds> time_limit, const std::optional<RequestBody>& body) {
    http::Request request;
    request.method = method;
    // Plain concatenation: the paths begin with a slash, so a base URL that ends in one would
    // produce a double slash.
    request.url = m_base_url + path;
    request.bearer_token = access;
    request.total_timeout = time_limit;
    if (body) {
        // The body is copied, not moved, because request_with_retry may need to send the same
        // bytes again.
        request.body.assign(body->view());
        request.secret_body = body->is_secret();
        request.headers.emplace_back("Content-Type", "application/json");
    }
    auto response = co_await m_http.send(std::move(request));
    if (!response) co_return std::unexpected(Error::from_send(std::move(response.error())));
    co_return std::move(*response);
}

// Takes JSON text that holds no credential: it is marked as not secret. Bodies with a credential
// go through the RequestBody overload, which keeps the secret mark.
asio::awaitable<std::expected<http::Response, Error>> CorvaneCloudClient::authenticated_request(
    std::string method, std::string path, std::optional<std::string> body,
    std::optional<std::chrono::milliseconds> time_limit) {
    std::optional<RequestBody> wrapped;
    if (body) wrapped.emplace(RequestBody::plain(std::move(*body)));
    co_return co_await request_with_retry(std::move(method), std::move(path), std::move(wrapped), time_limit);
}

asio::awaitable<std::expected<http::Response, Error>> CorvaneCloudClient::authenticated_request(
    std::string method, std::string path, RequestBody body,
    std::optional<std::chrono::milliseconds> time_limit) {
    std::optional<RequestBody> wrapped(std::move(body));
    co_return co_await request_with_retry(std::move(method), std::move(path), std::move(wrapped), time_limit);
}

// The body is kept until the repeat after a refresh has been sent, and wiped
// with it when this returns.
asio::awaitable<std::expected<http::Response, Error>> CorvaneCloudClient::request_with_retry(
    std::string method, std::string path, std::optional<RequestBody> body,
    std::optional<std::chrono::milliseconds> time_limit) {
    // This pair is kept for the whole call: its access token is what refresh_single_flight later
    // compares with the store to see whether another caller has already refreshed.
    CO_TRY(auto pair, co_await m_tokens->read());
    if (!pair) co_return std::unexpected(Error::not_signed_in());
    // The time limit applies to each send separately, so a call that is repeated can take two
    // limits plus the refresh in between.
    CO_TRY(auto response, co_await send_with_token(method, path, pair->access, time_limit, body));
    // Only a 401 leads to a refresh; other failures, a 403 included, go straight to
    // ok_or_status_err. The rejected response is destroyed before the refresh starts instead of
    // being held across it.
    if (response.status() == 401) {
        CORVANE_LOG_DEBUG("cloud_client", "got 401 — attempting refresh-and-retry", field("path", path));
        { auto dropped = std::move(response); }
        CO_TRY_VOID(co_await refresh_single_flight(*pair));
        // The store is read again because the new pair may have been written by another caller's
        // refresh. It can also be empty by now, for example after a sign-out in between.
        CO_TRY(auto fresh, co_await m_tokens->read());
        if (!fresh) co_return std::unexpected(Error::auth_expired());
        CO_TRY(auto again, co_await send_with_token(method, path, fresh->access, time_limit, body));
        // A second 401 means that even the renewed token is refused, so the pair is dropped and
        // there is no further attempt. If clearing fails, the caller gets that failure instead of
        // auth_expired.
        if (again.status() == 401) {
            CO_TRY_VOID(co_await m_tokens->clear());
            co_return std::unexpected(Error::auth_expired());
        }
        response = std::move(again);
    }
    co_return co_await ok_or_status_err(std::move(response));
}

// The gate is held until this returns, so it covers both the refresh request and the write of the
// new pair. If A and B both got a 401 with token T1, A refreshes and stores T2; B then enters,
// sees T2 instead of T1 and returns success without a request. Releasing the gate before the write
// would let B refresh with the old pair.
asio::awaitable<std::expected<void, Error>> CorvaneCloudClient::refresh_single_flight(
    const TokenPair& stale) {
    auto gate = co_await m_refresh_gate.lock();
    CO_TRY(auto stored, co_await m_tokens->read());
    // An empty store here means the tokens were cleared while this caller waited, for instance by
    // a refresh that was rejected.
    if (!stored) co_return std::unexpected(Error::auth_expired());
    if (stored->access.view() != stale.access.view()) {
        CORVANE_LOG_DEBUG("cloud_client", "token already rotated by a concurrent flight; skipping refresh");
        co_return std::expected<void, Error>{};
    }
    co_return co_await refresh(*stored);
}

// Must run under m_refresh_gate, as refresh_single_flight does. It calls the HTTP client directly,
// because going through request_with_retry would answer a 401 with yet another refresh.
asio::awaitable<std::expected<void, Error>> CorvaneCloudClient::refresh(const TokenPair& current) {
    // No bearer token is set: the refresh token in the body is the credential for this call.
    http::Request request;
    request.method = "POST";
    request.url = m_base_url + "/auth/refresh";
    request.total_timeout = ordinary_limit;
    request.headers.emplace_back("Content-Type", "application/json");
    {
        // The body holds the refresh token: no copy of it outlives the request.
        core::SecretString body(std::string_view(R"({"refresh_token":)"));
        core::append_json_string(body, current.refresh.view());
        body.append("}");
        request.body.assign(body.view());
        request.secret_body = true;
    }
    auto sent = co_await m_http.send(std::move(request));
    if (!sent) co_return std::unexpected(Error::from_send(std::move(sent.error())));
    http::Response response = std::move(*sent);
    const long status = response.status();
    // These two statuses are taken as a final refusal of the refresh token, so the stored pair is
    // cleared. Later calls then end early with not_signed_in.
    if (status == 401 || status == 403) {
        CO_TRY_VOID(co_await m_tokens->clear());
        CORVANE_LOG_WARN("cloud_client", "refresh rejected; cleared local tokens", field("status", status));
        co_return std::unexpected(Error::auth_expired());
    }
    if (status >= 200 && status <= 299) {
        auto body = co_await response.read_all(body_limit);
        if (!body) co_return std::unexpected(Error::http(std::move(body.error())));
        core::SecretString text(std::move(*body));
        // With exceptions turned off, malformed JSON gives a discarded value, which is not an
        // object, so both lookups below yield null.
        const JsonInput reply = JsonInput::parse(text.view(), nullptr, false);
        auto member = [&](const char* key) -> const JsonInput* {
            if (!reply.is_object()) return nullptr;
            auto it = reply.find(key);
            return it != reply.end() && it->is_string() ? &*it : nullptr;
        };
        const JsonInput* access = member("access_token");
        const JsonInput* refresh_token = member("refresh_token");
        // Both tokens must be present as strings. Otherwise nothing is written, so a partial reply
        // can't replace half of the pair.
        if (reply.is_discarded() || !access || !refresh_token)
            co_return std::unexpected(Error::http(http::HttpError(http::HttpErrorKind::decode, "")));
        TokenPair pair{core::SecretString(access->get_ref<const std::string&>()),
                       core::SecretString(refresh_token->get_ref<const std::string&>())};
        co_return co_await m_tokens->write(std::move(pair));
    }
    // Any other status, such as a 500, leaves the stored pair untouched, so a later call can try
    // the refresh again.
    auto body = co_await response.read_all(body_limit);
    CORVANE_LOG_WARN("cloud_client", "refresh failed transiently; keeping tokens", field("status", status));
    co_return std::unexpected(
        error_for_status(static_cast<std::uint16_t>(status), body ? std::move(*body) : std::string()));
}

asio::awaitable<std::expected<MeResponse, Error>> CorvaneCloudClient::me() {
    CO_TRY(auto response, co_await authenticated_request("GET", "/me", std::nullopt, ordinary_limit));
    auto body = co_await response.read_all(body_limit);
    if (!body) co_return std::unexpected(Error::http(std::move(body.error())));
    // A body that does not decode is reported as an HTTP error of the decode kind, the same way
    // refresh reports an unusable reply.
    auto decoded = decode_me(*body);
    if (!decoded) co_return std::unexpected(Error::http(http::HttpError(http::HttpErrorKind::decode, "")));
    co_return std::move(*decoded);
}

asio::awaitable<std::expected<void, Error>> CorvaneCloudClient::signout() {
    CO_TRY(auto pair, co_await m_tokens->read());
    if (pair) {
        // The remote call comes first because it needs the stored token. Its failure is only
        // logged, and the local pair is cleared either way.
        auto remote = co_await authenticated_request("POST", "/auth/signout", std::nullopt, ordinary_limit);
        if (!remote)
            CORVANE_LOG_WARN("cloud_client", "remote signout failed; clearing local tokens anyway",
                             field("error", remote.error().message()));
    }
    co_return co_await m_tokens->clear();
}

asio::awaitable<std::expected<void, Error>> CorvaneCloudClient::accept_terms(std::string version) {
    Json body = Json::object();
    body["version"] = std::move(version);
    // Only success matters here: a non-2xx status has already become an error, and the body of a
    // 2xx reply is left unread.
    CO_TRY(auto response,
           co_await authenticated_request("POST", "/account/accept-terms", body.dump(), ordinary_limit));
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> CorvaneCloudClient::resume_spend_pause() {
    CO_TRY(auto response, co_await authenticated_request("POST", "/account/resume-spend-pause", std::nullopt,
                                                         ordinary_limit));
    co_return std::expected<void, Error>{};
}

// The missing time limit lets a long reply run on. The caller reads the body from the returned
// response, whose status is already known to be 2xx.
asio::awaitable<std::expected<http::Response, Error>> CorvaneCloudClient::messages_stream(RequestBody body) {
    co_return co_await authenticated_request("POST", "/v1/messages", std::move(body), std::nullopt);
}

asio::awaitable<std::expected<http::Response, Error>> CorvaneCloudClient::responses_stream(RequestBody body) {
    co_return co_await authenticated_request("POST", "/v1/responses", std::move(body), std::nullopt);
}

asio::awaitable<std::expected<void, Error>> CorvaneCloudClient::seed_tokens(core::SecretString access,
                                                                            core::SecretString refresh) {
    co_return co_await handle_callback_tokens(*m_tokens, std::move(access), std::move(refresh));
}

// Looks only at the store and sends nothing, so an expired pair still counts as signed in. A store
// that cannot be read counts as signed out.
asio::awaitable<bool> CorvaneCloudClient::is_signed_in() {
    auto pair = co_await m_tokens->read();
    co_return pair && pair->has_value();
}

}  // namespace corvane::cloud_client
