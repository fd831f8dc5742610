/*
 * Carries out the commands on API sessions: editing the saved ones, sending the user's requests
 * and handling certificate pins. Saved sessions are read through the inventory's with_read and
 * changed through with_writable_doc, while open ones live in the shared ApiSessionState table. A
 * request resolves its saved session, builds the authentication, hands a stored pin to the client,
 * sends, and only then touches the open session. Failures travel as error text in std::expected,
 * which CO_TRY passes up to the caller. add_api_commands binds the functions to their command
 * names and arguments.
 */
#include "app/api/api_commands.hpp"

#include <fmt/format.h>

#include "api/login.hpp"
#include "app/api/api_session_state.hpp"
#include "app/app_state.hpp"
#include "core/inventory/mutator.hpp"
#include "core/json_text.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "http/url.hpp"
#include "redact/json_members.hpp"
#include "redact/values.hpp"

namespace corvane::app::api_sessions {

namespace inv = core::inventory;
namespace mutator = core::inventory::mutator;
using toml_edit::Document;

namespace {

using State = std::shared_ptr<AppState>;
using Reply = asio::awaitable<std::expected<void, std::string>>;

std::string not_found(const std::string& id) {
    return fmt::format("api session '{}' not found", id);
}

// What a login obtains (its session cookies, a token in its body) the
// program now holds: never shown, wherever it comes back.
void remember_login_result(const api::ApiResponse& response) {
    auto& known = redact::KnownSecrets::process();
    // The name is compared byte for byte, so only a lower-case "set-cookie" matches.
    for (const auto& [name, value] : response.headers)
        if (name == "set-cookie") known.remember_header(name, value);
    (void)redact::redact_json_members(response.body, [&](std::string_view, std::string_view value) {
        // The walk is made for its side effect: values of at least kMinPart bytes are remembered,
        // and the empty string returned only feeds a redacted copy that the cast to void drops.
        if (value.size() >= redact::KnownSecrets::kMinPart) known.remember("known-token", value);
        return std::string();
    });
}

// Scans in file order and returns the first entry with the id, or null. The pointer leads into the
// inventory's own list, so callers use it inside their with_read callback and copy out what they
// need.
const inv::ApiSession* find_session(const inv::InventoryFile& file, const std::string& id) {
    for (const auto& s : file.api_session)
        if (s.id == id) return &s;
    return nullptr;
}

// The field a kind builds its endpoint from, empty when absent.
std::string endpoint_field(const inv::ApiSession& s) {
    // An empty string stands for both an absent and an empty field; Endpoint::for_kind decides
    // whether the kind can do without it. A kind not listed here falls through to base_url, as
    // generic does.
    switch (s.kind) {
        case inv::ApiEndpointKind::site_manager:
            return {};
        case inv::ApiEndpointKind::network_local:
            return s.host.value_or("");
        case inv::ApiEndpointKind::connector_proxy:
            return s.console_id.value_or("");
        case inv::ApiEndpointKind::generic:
            break;
    }
    return s.base_url.value_or("");
}

// Header values may carry a password or a cookie once filled: wiped when the
// request is done.
struct WipeOnExit {
    // Both are references to the caller's variables, so this object must be declared after them to
    // be destroyed first.
    api::HeaderPairs& headers;
    std::optional<std::string>& body;
    // Being a destructor, it also runs on the early error returns of the coroutine.
    ~WipeOnExit() {
        for (auto& [name, value] : headers) core::detail::wipe(value.data(), value.size());
        if (body) core::detail::wipe(body->data(), body->size());
    }
};

// True for login credentials too, although build_applied_auth sends no header for them: their
// password fills the placeholder in a login request.
bool needs_secret(const inv::AuthScheme& auth) {
    return !std::holds_alternative<inv::scheme::None>(auth.value);
}

// Yields the reference under which the secret is kept, not the secret itself. Updating a session
// without a new reference and enrolling a value both start from it.
asio::awaitable<std::expected<inv::SecretRef, std::string>> existing_api_session_secret(const AppState& state,
                                                                                        std::string id) {
    // Capturing id by reference holds because the parameter lives in the coroutine frame until the
    // awaited read is over.
    auto work = [&id](const inv::InventoryState& s) -> std::expected<inv::SecretRef, std::string> {
        // The file is dereferenced only once the inventory is ready; otherwise its own error goes
        // to the caller.
        if (!s.is_ready()) return std::unexpected(std::string(s.error()));
        const auto* entry = find_session(*s.file(), id);
        if (!entry || !entry->secret)
            return std::unexpected(fmt::format("api session '{}' not found or has no stored secret", id));
        return *entry->secret;
    };
    co_return co_await state.inventory->with_read(std::move(work));
}

using Sessions = std::shared_ptr<ApiSessionState>;

// open comes first because set_known_endpoints ignores an id that is not in the table. For an id
// already open, open changes nothing, so registering again only replaces the endpoints.
void register_api_session_ok(ApiSessionState& sessions, const std::string& id, Endpoints endpoints,
                             const std::optional<std::pair<std::string, inv::Vendor>>& saved) {
    if (!saved) return;
    sessions.open(id, saved->first, saved->second);
    sessions.set_known_endpoints(id, std::move(endpoints));
}

asio::awaitable<void> register_api_session(State state, Sessions sessions, std::string id,
                                           Endpoints endpoints) {
    // An inventory that is not ready and an unknown id both end as nullopt, and then nothing is
    // opened. Name and vendor are copied, as the entry may not be used after the read.
    auto work = [&id](const inv::InventoryState& s) -> std::optional<std::pair<std::string, inv::Vendor>> {
        if (!s.is_ready()) return std::nullopt;
        const auto* entry = find_session(*s.file(), id);
        if (!entry) return std::nullopt;
        return std::pair{entry->name, entry->vendor};
    };
    auto saved = co_await state->inventory->with_read(std::move(work));
    // The inventory lock is released before the open-session table is taken.
    register_api_session_ok(*sessions, id, std::move(endpoints), saved);
}

void close_api_session(Sessions sessions, std::string id) {
    sessions->close(id);
}

// An id that is not open gives the same empty text as an open session without exchanges.
std::string api_session_history(Sessions sessions, std::string id) {
    return sessions->history(id).value_or("");
}

// Ties the header to the origin of the saved session as it stands now, so that it is replayed only
// there. set_session_auth returns nothing: a blank value, a header outside its list or a session
// that is not open is dropped while the command still succeeds.
Reply api_set_session_auth(State state, Sessions sessions, std::string api_session_id, std::string header,
                           std::string value) {
    // Wrapped before the first suspension, so the value does not wait out the lookup as a plain
    // string.
    core::SecretString secret(std::move(value));
    CO_TRY(auto resolved, co_await resolve_api_session_endpoint(*state, api_session_id));
    sessions->set_session_auth(api_session_id, resolved.endpoint.origin(), header, std::move(secret));
    co_return std::expected<void, std::string>{};
}

// The steps are ordered so that refusals come before the password is filled in, and the pin is
// handed over before the connection needs it. The open session is written to only after a reply
// has arrived.
asio::awaitable<std::expected<ApiResponseWire, std::string>> api_send_request(
    State state, Sessions sessions, std::string api_session_id, std::string method, std::string path,
    std::optional<api::HeaderPairs> header_arg, std::optional<std::string> body) {
    api::HeaderPairs headers = header_arg ? std::move(*header_arg) : api::HeaderPairs{};
    // Placed right after the headers so that each return below is covered.
    WipeOnExit wipe{headers, body};
    CO_TRY(auto resolved, co_await resolve_api_session_endpoint(*state, api_session_id));
    // Checked before any secret is resolved, so a refused path never reaches the secret registry.
    CO_TRY_VOID(api::reject_credential_in_path(path));
    CO_TRY(auto auth, co_await build_applied_auth(*state, resolved.auth, resolved.secret));

    // Which pairs the user wrote with the password placeholder: never remembered.
    std::vector<bool> held_password;
    // Must be taken before the substitution, which replaces the placeholder and leaves nothing to
    // recognise. Entries match headers by index: for Accept without and Authorization with the
    // placeholder it holds {false, true}, and the loop after the send skips index 1.
    held_password.reserve(headers.size());
    for (const auto& [name, value] : headers)
        held_password.push_back(value.find(api::password_placeholder) != std::string::npos);

    // Becomes secret only when a password is really filled in; a login that substitutes just the
    // user name stays plain.
    auto secrecy = api::BodySecrecy::plain;
    if (const auto* login = std::get_if<inv::scheme::LoginCredentials>(&resolved.auth.value)) {
        // The plan only tells which placeholders occur; nothing is changed until
        // apply_login_substitution below.
        CO_TRY(auto plan, api::login_substitution_plan(path, headers, body));
        if (plan.username || plan.password) {
            std::optional<core::SecretString> password;
            if (plan.password) {
                // Asked only when the password placeholder is used, so a request with the user
                // name alone works without a stored secret.
                if (!resolved.secret)
                    co_return std::unexpected(
                        std::string("this controller has no stored credential to log in with"));
                auto value = co_await state->secret_registry->resolve_value(*resolved.secret);
                if (!value) co_return std::unexpected(std::string("api auth resolution failed"));
                password.emplace(std::move(*value));
                secrecy = api::BodySecrecy::secret;
            }
            // A null password goes with a plan that needs only the user name.
            api::apply_login_substitution(login->username, password ? &*password : nullptr, headers, body);
        }
    }
    // The client may not know a pin saved in an earlier run, so the stored one is handed over
    // before each request.
    CO_TRY_VOID(co_await reapply_stored_pin(*state, api_session_id));

    // The headers are not moved, unlike the body, because the loop below still reads them.
    auto sent = co_await state->api_client->send_human(resolved.endpoint, method, path, headers,
                                                       std::move(body), auth, secrecy);
    if (!sent) co_return std::unexpected(sent.error().message());
    // Done before the reply is recorded or returned, so its cookies and tokens are already known
    // to redaction by then.
    if (secrecy == api::BodySecrecy::secret) remember_login_result(*sent);

    // Keeps the first suitable header as the session's login and stops. With Accept, Cookie and
    // Authorization, the Cookie is kept; without the break the later Authorization would replace
    // it, since a session holds one login.
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const auto& [name, value] = headers[i];
        if (held_password[i] || core::trim_unicode_space(value).empty() || !is_replayable_auth_header(name))
            continue;
        sessions->set_session_auth(api_session_id, resolved.endpoint.origin(), name,
                                   core::SecretString(std::string_view(value)));
        break;
    }
    // The body is copied into the history first, as the next statement moves it into the reply.
    sessions->record_exchange(api_session_id, resolved.name, resolved.vendor, method, path, sent->status,
                              sent->body);
    co_return ApiResponseWire{sent->status, std::move(sent->body), sent->truncated, std::move(sent->headers)};
}

// Lists the sessions in file order as ApiSessionMeta rows. An inventory that is not ready is an
// error, so it can't be mistaken for an empty list.
asio::awaitable<std::expected<Json, std::string>> list_api_sessions(State state) {
    auto work = [](const inv::InventoryState& s) -> std::expected<Json, std::string> {
        if (!s.is_ready()) return std::unexpected(std::string(s.error()));
        Json rows = Json::array();
        for (const auto& session : s.file()->api_session) rows.push_back(inv::ApiSessionMeta::from(session));
        return rows;
    };
    co_return co_await state->inventory->with_read(std::move(work));
}

// A user name or password in a base URL would be written to the inventory
// and listed in the clear; the session's authentication settings are where a
// credential goes, kept in the keyring.
std::expected<void, std::string> refuse_credentials_in_url(const inv::ApiSessionInput& input) {
    // No base URL means there is nothing to check. One that doesn't parse passes as well, since
    // this test looks only for credentials; a user name or a password alone is enough to refuse.
    if (!input.base_url) return {};
    auto url = http::Url::parse(core::trim_unicode_space(*input.base_url));
    if (!url || (url->username().empty() && !url->password())) return {};
    return std::unexpected(std::string(
        "the base URL holds a user name or password — remove it from the URL and set the credential in "
        "the session's authentication settings, where it is kept in the keyring"));
}

// Takes a reference to a secret, never its value; enroll_api_session_secret stores the value under
// that reference afterwards. A reference sent along with the `none` scheme is dropped, because
// `secret` then stays empty.
Reply add_api_session(State state, inv::ApiSessionInput input) {
    CO_TRY_VOID(refuse_credentials_in_url(input));
    std::optional<inv::SecretRef> secret;
    if (needs_secret(input.auth)) {
        if (!input.secret)
            co_return std::unexpected(std::string("a secret reference is required for this auth scheme"));
        secret = std::move(input.secret);
    }
    // The reference was moved out above because into_api_session consumes the input. The lambda
    // owns the finished session, so the edit depends on nothing in this frame.
    auto edit = [session = std::move(input).into_api_session(std::move(secret))](Document& doc) {
        return mutator::add_api_session(doc, session);
    };
    co_return co_await state->inventory->with_writable_doc(std::move(edit));
}

Reply update_api_session(State state, std::string id, inv::ApiSessionInput input) {
    CO_TRY_VOID(refuse_credentials_in_url(input));
    std::optional<inv::SecretRef> secret;
    if (needs_secret(input.auth)) {
        // No reference in the input means keep the stored one. A session switched from `none` to a
        // scheme with a secret has none to keep, so it must bring its own or fail here.
        if (input.secret) {
            secret = std::move(input.secret);
        } else {
            CO_TRY(auto kept, co_await existing_api_session_secret(*state, id));
            secret = std::move(kept);
        }
    }
    auto edit = [id, session = std::move(input).into_api_session(std::move(secret))](Document& doc) {
        return mutator::update_api_session(doc, id, session);
    };
    co_return co_await state->inventory->with_writable_doc(std::move(edit));
}

// The inventory goes first: if that write fails, the open session and its history remain.
Reply delete_api_session(State state, Sessions sessions, std::string id) {
    auto edit = [id](Document& doc) { return mutator::delete_api_session(doc, id); };
    CO_TRY_VOID(co_await state->inventory->with_writable_doc(std::move(edit)));
    sessions->close(id);
    co_return std::expected<void, std::string>{};
}

// Puts a new value under the reference the session already has; the inventory itself is not
// changed. A session without a reference is refused before the registry is asked.
Reply enroll_api_session_secret(State state, std::string api_session_id, std::string value) {
    core::SecretString secret(std::move(value));
    CO_TRY(auto ref, co_await existing_api_session_secret(*state, api_session_id));
    auto stored = co_await state->secret_registry->enroll(std::move(ref), std::move(secret));
    if (!stored) co_return std::unexpected(stored.error().message());
    co_return std::expected<void, std::string>{};
}

// Gives JSON null when the id is unknown, when the endpoint can't be built and when the client has
// no certificate waiting. Only an inventory that can't be read is an error.
asio::awaitable<std::expected<Json, std::string>> api_pending_cert(State state, std::string id) {
    CO_TRY(auto host, co_await api_session_host_and_pin(*state, id));
    if (!host.host_key) co_return Json(nullptr);
    auto pending = state->api_client->pending_cert(*host.host_key);
    if (!pending) co_return Json(nullptr);
    co_return Json(api::hex32_encode(*pending));
}

Reply api_trust_cert(State state, std::string id, std::string sha256_hex) {
    // Trimmed and lower-cased so that the file gets one spelling: " AB" becomes "ab". Setting bit
    // 0x20 turns 'A' (0x41) into 'a' (0x61).
    std::string pin(core::trim_unicode_space(sha256_hex));
    for (char& c : pin)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    // Decoded before the write, so a malformed fingerprint never reaches the inventory.
    const auto digest = api::hex32_decode(pin);
    if (!digest)
        co_return std::unexpected(std::string("cert fingerprint must be 64 hex characters (SHA-256)"));
    auto edit = [id, pin](Document& doc) { return mutator::set_api_session_pin(doc, id, pin); };
    CO_TRY_VOID(co_await state->inventory->with_writable_doc(std::move(edit)));
    // The file holds the pin; the client learns it only now, after the user's confirmation was stored.
    CO_TRY(auto host, co_await api_session_host_and_pin(*state, id));
    // Without a host key the pin stays in the file only; reapply_stored_pin hands it over once the
    // endpoint can be built.
    if (host.host_key) state->api_client->trust_pin(*host.host_key, *digest);
    co_return std::expected<void, std::string>{};
}

// An asynchronous command that runs on the HTTP pool's loop rather than on
// the next loop in turn: its request is then started and its reply taken
// there, without a thread woken on the way out and another on the way back,
// which for a small reply is most of what the request costs.
template <class F, class... In>
Command on_http_loop(std::string_view name, F fn, In... inputs) {
    // The command is built the usual way and only its run function is replaced, so the rest of it
    // matches the other asynchronous commands.
    Command c = command<Mode::async>(name, fn, inputs...);
    c.run = [fn, tup = std::make_tuple(inputs...), name](const DispatchContext& ctx, IpcCall&& call) {
        // The runtime's executor is the fallback when there is no AppState or no client yet.
        asio::any_io_executor loop = ctx.runtime->executor();
        if (auto app = ctx.states->get<AppState>(); app && app->api_client)
            loop = app->api_client->executor(loop);
        // Detached: the dispatcher does not wait, and the call itself moves into the coroutine.
        // The name is captured as a view, so its text must outlive the command, as a string
        // literal does.
        asio::co_spawn(loop, detail::run_async(fn, tup, ctx, std::move(call), name), asio::detached);
    };
    return c;
}

}  // namespace

// Everything is copied out during the read, so the result stays usable after it, but later edits
// don't reach it. Callers resolve again for each request.
asio::awaitable<std::expected<ResolvedApiSession, std::string>> resolve_api_session_endpoint(
    const AppState& state, std::string id) {
    auto work = [&id](const inv::InventoryState& s) -> std::expected<ResolvedApiSession, std::string> {
        if (!s.is_ready()) return std::unexpected(std::string(s.error()));
        const auto* entry = find_session(*s.file(), id);
        if (!entry) return std::unexpected(not_found(id));
        auto endpoint = api::Endpoint::for_kind(entry->kind, endpoint_field(*entry));
        if (!endpoint) return std::unexpected(endpoint.error().message());
        return ResolvedApiSession{std::move(*endpoint), entry->auth, entry->secret, entry->name,
                                  entry->vendor};
    };
    co_return co_await state.inventory->with_read(std::move(work));
}

asio::awaitable<std::expected<api::AppliedAuth, std::string>> build_applied_auth(
    const AppState& state, const inv::AuthScheme& scheme, const std::optional<inv::SecretRef>& secret) {
    // Login credentials travel in the request the user writes, through the placeholders, so they
    // add no header here.
    if (std::holds_alternative<inv::scheme::None>(scheme.value) ||
        std::holds_alternative<inv::scheme::LoginCredentials>(scheme.value))
        co_return api::AppliedAuth::none();
    if (!secret) co_return std::unexpected(std::string("auth scheme needs a secret"));
    auto value = co_await state.secret_registry->resolve_value(*secret);
    // The backend's own text may name where the secret lives: not passed on.
    if (!value) co_return std::unexpected(std::string("api auth resolution failed"));
    if (const auto* key = std::get_if<inv::scheme::ApiKey>(&scheme.value)) {
        auto applied = api::AppliedAuth::api_key(key->header, key->value_prefix, std::move(*value));
        if (!applied) co_return std::unexpected(std::string("invalid api-key header name"));
        co_return std::move(*applied);
    }
    if (std::holds_alternative<inv::scheme::Bearer>(scheme.value))
        co_return api::AppliedAuth::bearer(std::move(*value));
    // Basic is the one scheme left at this point. std::get throws on any other, so a new scheme
    // needs its own branch above this line.
    const auto& username = std::get<inv::scheme::Basic>(scheme.value).username;
    // The header carries base64 of "user:password": that form is redacted too.
    redact::KnownSecrets::process().remember("known-secret", value->view(), username);
    // The value is moved last, after its view has been read for redaction.
    co_return api::AppliedAuth::basic(username, std::move(*value));
}

asio::awaitable<std::expected<HostAndPin, std::string>> api_session_host_and_pin(const AppState& state,
                                                                                 std::string id) {
    auto work = [&id](const inv::InventoryState& s) -> std::expected<HostAndPin, std::string> {
        if (!s.is_ready()) return std::unexpected(std::string(s.error()));
        const auto* entry = find_session(*s.file(), id);
        // An unknown id is an empty result here, not an error as in resolve_api_session_endpoint.
        if (!entry) return HostAndPin{};
        HostAndPin out;
        // The host the requests go to, whatever field the kind reads it from.
        if (auto endpoint = api::Endpoint::for_kind(entry->kind, endpoint_field(*entry)))
            out.host_key = api::pin_host_key(*endpoint);
        // Copied even when no host key could be built, so a pin may come back without a host.
        out.pin = entry->pinned_cert_sha256;
        return out;
    };
    co_return co_await state.inventory->with_read(std::move(work));
}

asio::awaitable<std::expected<void, std::string>> reapply_stored_pin(const AppState& state, std::string id) {
    CO_TRY(auto host, co_await api_session_host_and_pin(state, std::move(id)));
    // A pin is of use only together with the host it belongs to, so both must be present.
    if (host.host_key && host.pin)
        if (auto digest = api::hex32_decode(*host.pin)) state.api_client->trust_pin(*host.host_key, *digest);
    co_return std::expected<void, std::string>{};
}

void to_json(Json& out, const ApiResponseWire& wire) {
    out = Json::object();
    out["status"] = wire.status;
    out["body"] = wire.body;
    out["truncated"] = wire.truncated;
    // An array of pairs rather than an object, because a header name such as set-cookie may repeat
    // and an object would keep just one.
    Json headers = Json::array();
    for (const auto& [name, value] : wire.headers) headers.push_back(Json::array({name, value}));
    out["headers"] = std::move(headers);
}

// Writes the same members in the same shape as to_json; a change to one must be made in the other.
std::string ApiResponseWire::json_text() const {
    std::string out;
    std::size_t header_bytes = 0;
    // Eight bytes is the punctuation of one pair: two brackets, four quotes, the comma inside and
    // the comma between pairs.
    for (const auto& [name, value] : headers) header_bytes += name.size() + value.size() + 8;
    // An estimate to avoid regrowth, not a limit. An eighth of the body is room for escapes, so
    // 8000 bytes reserve 9000; the fixed member names and punctuation, a five-digit status and
    // "false" come to 57 of the last 64. A body with more escapes just makes the string grow.
    out.reserve(body.size() + body.size() / 8 + header_bytes + 64);
    out += R"({"status":)";
    core::append_json_unsigned(out, status);
    out += R"(,"body":)";
    core::append_json_string(out, body);
    out += R"(,"truncated":)";
    core::append_json_value(out, truncated);
    out += R"(,"headers":[)";
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i > 0) out += ',';
        out += '[';
        core::append_json_string(out, headers[i].first);
        out += ',';
        core::append_json_string(out, headers[i].second);
        out += ']';
    }
    out += "]}";
    return out;
}

void add_api_commands(std::vector<Command>& c) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The bindings are listed in the order of the function's parameters. The quoted names are the
    // ones callers use, and they differ between commands: some take "id", others "apiSessionId".
    c.push_back(command<Mode::async>("register_api_session", &register_api_session, state<AppState>("state"),
                                     state<ApiSessionState>("api_sessions"), arg<std::string>("id"),
                                     arg<Pairs>("endpoints")));
    // This command and the history one are synchronous, as they only touch the in-memory table and
    // await nothing.
    c.push_back(command<Mode::sync>("close_api_session", &close_api_session,
                                    state<ApiSessionState>("api_sessions"), arg<std::string>("id")));
    c.push_back(command<Mode::sync>("api_session_history", &api_session_history,
                                    state<ApiSessionState>("api_sessions"), arg<std::string>("id")));
    c.push_back(command<Mode::async>("api_set_session_auth", &api_set_session_auth, state<AppState>("state"),
                                     state<ApiSessionState>("api_sessions"), arg<std::string>("apiSessionId"),
                                     arg<std::string>("header"), arg<std::string>("value")));
    // The one command here that is started on the HTTP pool's loop, since it waits on the network.
    c.push_back(on_http_loop("api_send_request", &api_send_request, state<AppState>("state"),
                             state<ApiSessionState>("api_sessions"), arg<std::string>("apiSessionId"),
                             arg<std::string>("method"), arg<std::string>("path"),
                             arg<std::optional<Pairs>>("headers"), arg<std::optional<std::string>>("body")));
    c.push_back(command<Mode::async>("list_api_sessions", &list_api_sessions, state<AppState>("state")));
    c.push_back(command<Mode::async>("add_api_session", &add_api_session, state<AppState>("state"),
                                     arg<inv::ApiSessionInput>("input")));
    c.push_back(command<Mode::async>("update_api_session", &update_api_session, state<AppState>("state"),
                                     arg<std::string>("id"), arg<inv::ApiSessionInput>("input")));
    c.push_back(command<Mode::async>("delete_api_session", &delete_api_session, state<AppState>("state"),
                                     state<ApiSessionState>("api_sessions"), arg<std::string>("id")));
    c.push_back(command<Mode::async>("enroll_api_session_secret", &enroll_api_session_secret,
                                     state<AppState>("state"), arg<std::string>("apiSessionId"),
                                     arg<std::string>("value")));
    c.push_back(command<Mode::async>("api_pending_cert", &api_pending_cert, state<AppState>("state"),
                                     arg<std::string>("id")));
    c.push_back(command<Mode::async>("api_trust_cert", &api_trust_cert, state<AppState>("state"),
                                     arg<std::string>("id"), arg<std::string>("sha256Hex")));
}

}  // namespace corvane::app::api_sessions
