/*
 * Signs the user in to the cloud account through the browser and runs the account's IPC commands.
 * cloud_signin_start stores a fresh state in CloudState and returns a URL that carries it; the
 * browser later opens a "corvane" link, and handle_deep_link_callback accepts its tokens only if
 * the link brings the same state back. The commands that call the cloud client first check that
 * the build names a service, then turn a client error into text. make_cloud_state builds the
 * object they share, and add_cloud_commands puts the commands in the table.
 */
#include "app/cloud/cloud_commands.hpp"

#include <cctype>

#include "cloud_client/auth.hpp"
#include "core/log.hpp"

namespace corvane::app::cloud {

namespace {

using cloud_client::Error;

// Gives the refusal as an error value, so that a command can pass ok.error() straight on. It looks
// at the API origin alone, because that is what CloudState::configured() tests.
std::expected<void, std::string> configured(const CloudState& state) {
    if (!state.configured()) return std::unexpected(std::string(not_configured_text));
    return {};
}

asio::awaitable<std::expected<std::string, std::string>> cloud_signin_start(
    std::shared_ptr<CloudState> state) {
    if (auto ok = configured(*state); !ok) co_return std::unexpected(ok.error());
    auto signin_state = cloud_client::generate_signin_state();
    if (!signin_state) co_return std::unexpected(std::string("OS RNG must be available"));
    // Stored before the URL is handed out, so the callback cannot arrive ahead of the state it is
    // checked against. A second start replaces the first, whose link then no longer matches.
    co_await state->set_pending_state(*signin_state);
    co_return state->origins.api + "/auth/desktop?state=" + *signin_state;
}

// There is no configured() check, as clearing does no harm when nothing is pending. A link from
// the cancelled sign-in then ends in "state_mismatch".
asio::awaitable<void> cloud_signin_cancel(std::shared_ptr<CloudState> state) {
    co_await state->clear_pending_state();
}

asio::awaitable<std::expected<Json, std::string>> cloud_me(std::shared_ptr<CloudState> state) {
    if (auto ok = configured(*state); !ok) co_return std::unexpected(ok.error());
    auto me = co_await state->client->me();
    if (!me) co_return std::unexpected(me.error().message());
    co_return cloud_client::to_json(*me);
}

asio::awaitable<std::expected<void, std::string>> cloud_signout(std::shared_ptr<CloudState> state) {
    if (auto ok = configured(*state); !ok) co_return std::unexpected(ok.error());
    auto done = co_await state->client->signout();
    if (!done) co_return std::unexpected(done.error().message());
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> cloud_accept_terms(std::shared_ptr<CloudState> state,
                                                                     std::string version) {
    if (auto ok = configured(*state); !ok) co_return std::unexpected(ok.error());
    auto done = co_await state->client->accept_terms(std::move(version));
    if (!done) co_return std::unexpected(done.error().message());
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> cloud_resume_spend_pause(
    std::shared_ptr<CloudState> state) {
    if (auto ok = configured(*state); !ok) co_return std::unexpected(ok.error());
    auto done = co_await state->client->resume_spend_pause();
    if (!done) co_return std::unexpected(done.error().message());
    co_return std::expected<void, std::string>{};
}

std::expected<std::string, std::string> cloud_web_base_url(std::shared_ptr<CloudState> state) {
    // Tested apart from configured(), which knows the API origin only: a build may name one origin
    // and not the other.
    if (state->origins.web.empty()) return std::unexpected(std::string(not_configured_text));
    return state->origins.web;
}

// The parts of a "corvane" URL the callback reads, as the WHATWG rules give
// them for a scheme without special handling: an opaque host after "//".
struct DeepLink {
    std::string scheme;
    std::string host;
    std::string path;
    std::string query;
};

std::optional<DeepLink> parse_deep_link(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    DeepLink link;
    for (char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
        // Lower-cased here so that the caller can compare with "corvane" directly, whatever case
        // the link was written in.
        link.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string_view rest = url.substr(colon + 1);
    // The fragment goes first, so that a '?' behind the '#' is not taken for the start of a query.
    // Without a '#', find gives npos and substr keeps the whole text.
    rest = rest.substr(0, rest.find('#'));
    // The query must be off before the host is read, or a '/', '@' or ':' inside it could be taken
    // for part of the authority.
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        link.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        // User information goes before the port, since it may hold a ':' of its own: "u:p@auth:80"
        // becomes "auth:80" and then "auth". A host in brackets is left whole, because its colons
        // belong to the address.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (auto port = authority.rfind(':'); port != std::string_view::npos && !authority.starts_with("["))
            authority = authority.substr(0, port);
        link.host = std::string(authority);
    }
    link.path = std::string(rest);
    return link;
}

void emit_error(const AppHandle& app_handle, std::string_view code) {
    try {
        app_handle.emit(signin_error_event, Json(std::string(code)));
    } catch (...) {
        // A failure to emit is ignored: the callback has nothing else to do.
    }
}

}  // namespace

// Checks the link step by step and stops at the first failure. A link with another scheme or route
// ends without an event; from then on each failure sends one error code to the interface. The
// fields are read in the order state, access, refresh, so a link that lacks several reports the
// first of these.
asio::awaitable<void> handle_deep_link_callback(AppHandle app_handle, std::shared_ptr<CloudState> state,
                                                std::string url) {
    const auto link = parse_deep_link(url);
    if (!link || link->scheme != "corvane") co_return;
    if (!link->path.starts_with("/auth/callback") && link->host != "auth") {
        CORVANE_LOG_WARN("app::cloud", "unrouted deep link", field("scheme", link->scheme),
                         field("path", link->path));
        co_return;
    }
    const auto signin_state = cloud_client::query_value(link->query, "state");
    if (!signin_state) {
        emit_error(app_handle, "missing_state");
        co_return;
    }
    // Straight into wiped holders: the decoded copies are the only ones kept.
    auto access = cloud_client::query_value(link->query, "access");
    if (!access) {
        emit_error(app_handle, "missing_access");
        co_return;
    }
    core::SecretString access_token(std::move(*access));
    auto refresh = cloud_client::query_value(link->query, "refresh");
    if (!refresh) {
        emit_error(app_handle, "missing_refresh");
        co_return;
    }
    core::SecretString refresh_token(std::move(*refresh));
    // The URL itself holds the tokens too.
    core::detail::wipe(url.data(), url.size());

    // Must come before seed_tokens, so that tokens from a sign-in this program did not start never
    // reach the client. A match uses the state up, so if storing then fails, the user has to start
    // a new sign-in.
    if (!co_await state->validate_and_consume(*signin_state)) {
        CORVANE_LOG_WARN("app::cloud", "deep link state did not match — rejecting");
        {
            emit_error(app_handle, "state_mismatch");
            co_return;
        }
    }
    auto stored = co_await state->client->seed_tokens(std::move(access_token), std::move(refresh_token));
    if (!stored) {
        CORVANE_LOG_WARN("app::cloud", "failed to persist callback tokens",
                         field("error", stored.error().message()));
        {
            emit_error(app_handle, "token_store_failed");
            co_return;
        }
    }
    CORVANE_LOG_INFO("app::cloud", "sign-in complete; tokens persisted");
    // The tokens are stored by now, so a failing emit must not turn the sign-in into an error.
    try {
        app_handle.emit(signin_success_event, Json(nullptr));
    } catch (...) {
    }
}

std::expected<std::shared_ptr<CloudState>, std::string> make_cloud_state(bool strict_tls) {
    // The client is built from origins.api first; only then are the origins moved into the state
    // object.
    CloudOrigins origins = configured_origins();
    auto client = cloud_client::CorvaneCloudClient::default_client(origins.api, strict_tls);
    if (!client)
        return std::unexpected("corvane_cloud_client::default_client must succeed: " +
                               client.error().message());
    return std::make_shared<CloudState>(std::move(*client), std::move(origins));
}

// Binds each name to its function and says where the parameters come from: state<> takes the
// shared object, arg<> a named value of the call.
void add_cloud_commands(std::vector<Command>& c) {
    c.push_back(command<Mode::async>("cloud_signin_start", &cloud_signin_start, state<CloudState>("state")));
    c.push_back(
        command<Mode::async>("cloud_signin_cancel", &cloud_signin_cancel, state<CloudState>("state")));
    c.push_back(command<Mode::async>("cloud_me", &cloud_me, state<CloudState>("state")));
    c.push_back(command<Mode::async>("cloud_signout", &cloud_signout, state<CloudState>("state")));
    c.push_back(command<Mode::async>("cloud_accept_terms", &cloud_accept_terms, state<CloudState>("state"),
                                     arg<std::string>("version")));
    c.push_back(command<Mode::async>("cloud_resume_spend_pause", &cloud_resume_spend_pause,
                                     state<CloudState>("state")));
    c.push_back(command<Mode::sync>("cloud_web_base_url", &cloud_web_base_url, state<CloudState>("state")));
}

}  // namespace corvane::app::cloud
