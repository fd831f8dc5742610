/*
 * Serves the commands for the local model server and the user's custom endpoints. Endpoint records
 * live in the config file and their tokens in the keyring under the endpoint id, so edits here
 * have to keep the two in step. The awaitable commands run config and keyring work on the blocking
 * pool and await the HTTP probes directly. A probe that fails is not a failed command: the status
 * comes back with reachable false and the error text filled in. The to_json functions shape these
 * results for the reply.
 */
#include "app/llm/local_models.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/llm/ollama.hpp"
#include "agent/llm/openai_compat.hpp"
#include "agent/llm/transport.hpp"
#include "app/settings/config_file.hpp"
#include "auth/secret_service.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "rt/blocking.hpp"

namespace corvane::app::llm {

namespace keyring = auth::secret_service;
using core::SecretString;
using core::log::field;

namespace {

// Applies to the per-endpoint client in endpoint_status; local_models_status calls
// agent::llm::probe without passing it.
constexpr std::chrono::seconds request_limit{5};

const std::string& endpoint_keyring_service() {
    static const std::string s(endpoint_token_service);
    return s;
}

// Writes null for an absent text, so its key still appears in the reply.
Json optional_text(const std::optional<std::string>& s) {
    return s ? Json(*s) : Json(nullptr);
}

// A token is bound to the host it was entered for. Before an endpoint id
// points somewhere new (a new or recreated id, a changed base URL), its token
// goes. When the keyring cannot delete it, the change is refused only while
// the token can still be read: a keyring that cannot be reached at all (a
// desktop without one) must not stop endpoints from being edited.
std::expected<void, std::string> drop_token_for_new_host(const std::string& id) {
    auto cleared = clear_endpoint_token(id);
    if (cleared) return {};
    auto token = read_endpoint_token(id);
    // The delete failed, but the lookup finds no token under this id, so nothing is left that
    // could go to the new host.
    if (token && !token->has_value()) return {};
    // The token is still readable, so going ahead would let endpoint_status send it to an address
    // it was not entered for.
    if (token)
        return std::unexpected(
            fmt::format("cannot remove the stored token of endpoint `{}`: {}", id, cleared.error()));
    // Neither delete nor read worked, so the edit goes ahead and only the log tells of it.
    CORVANE_LOG_WARN("app::llm::local_models", "endpoint token cleanup failed", field("endpoint", id),
                     field("error", cleared.error()));
    return {};
}

// The whole read, change and write under config.toml's one writer lock, so
// concurrent edits never drop each other's endpoint.
std::expected<void, std::string> upsert_endpoint(const LocalEndpoint& endpoint) {
    return settings::update_config_at(
        settings::config_path(), [&](settings::ConfigTable& doc) -> std::expected<void, std::string> {
            auto list = settings::local_endpoints_of(doc);
            auto same = std::find_if(list.begin(), list.end(),
                                     [&](const LocalEndpoint& e) { return e.id == endpoint.id; });
            if (same != list.end()) {
                // The addresses are compared as they stand, so two spellings of one host count as
                // a change and drop the token. An edit to the name alone keeps it.
                if (same->base_url != endpoint.base_url) TRY(drop_token_for_new_host(endpoint.id));
                *same = endpoint;
            } else {
                // The limit holds for new ids only; with a full list, existing endpoints can still
                // be changed.
                if (list.size() >= settings::max_local_endpoints)
                    return std::unexpected(fmt::format("at most {} custom endpoints are supported",
                                                       settings::max_local_endpoints));
                // A new id may still have a token from an earlier endpoint, because
                // delete_endpoint only logs a failed cleanup.
                TRY(drop_token_for_new_host(endpoint.id));
                list.push_back(endpoint);
            }
            settings::store_local_endpoints(doc, list);
            return {};
        });
}

// An unknown id is not an error: the list is stored without a removal and the token entry is
// cleared all the same.
std::expected<void, std::string> delete_endpoint(const std::string& id) {
    auto written = settings::update_config_at(
        settings::config_path(), [&](settings::ConfigTable& doc) -> std::expected<void, std::string> {
            auto list = settings::local_endpoints_of(doc);
            std::erase_if(list, [&](const LocalEndpoint& e) { return e.id == id; });
            settings::store_local_endpoints(doc, list);
            return {};
        });
    // The token is cleared only after the write has succeeded, so a failed write leaves the
    // endpoint together with its token.
    if (!written) return written;
    // The endpoint is already gone from the file, so a failure here is logged and the delete still
    // counts as done. A leftover token is dealt with when the id is used again.
    if (auto cleared = clear_endpoint_token(id); !cleared)
        CORVANE_LOG_WARN("app::llm::local_models", "endpoint token cleanup failed", field("endpoint", id),
                         field("error", cleared.error()));
    return {};
}

std::expected<void, std::string> set_token(const std::string& id, const SecretString& value) {
    const auto list = settings::resolve_local_endpoints();
    // Without this check a mistyped id would leave a token in the keyring that belongs to no
    // endpoint.
    if (std::none_of(list.begin(), list.end(), [&](const LocalEndpoint& e) { return e.id == id; }))
        return std::unexpected(fmt::format("no endpoint with id `{}`", id));
    // Only the test trims; the token is stored as it was given, spaces included.
    if (core::trim_unicode_space(value.view()).empty())
        return std::unexpected(std::string("token cannot be empty"));
    auto stored = keyring::store(endpoint_keyring_service(), id, value);
    if (!stored)
        CORVANE_LOG_WARN("app::llm::local_models", "local_endpoint_set_token failed", field("endpoint", id),
                         field("error", stored.error()));
    return stored;
}

std::vector<LocalEndpointView> list_now() {
    std::vector<LocalEndpointView> out;
    for (auto& e : settings::resolve_local_endpoints()) {
        // Must run before the next line moves the endpoint, id included, into the view. Each
        // endpoint costs one keyring lookup.
        const bool has_token = token_present(e.id);
        out.push_back({std::move(e), has_token});
    }
    return out;
}

// A number after an optional "+"; none for anything else or past 64 bits.
std::optional<std::uint64_t> version_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before it happens. The largest value is 18446744073709551615: with n
        // at 1844674407370955161, a digit of 5 passes because (max - 5) / 10 equals n, while 6
        // gives a bound one lower and is refused.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// Splits at the dots and cuts each piece at its first "-": " v0.5.12-rc1" gives 0, 5 and 12. One
// unreadable piece voids the whole version, so "", "1..2" and "1.2." give none.
std::optional<std::vector<std::uint64_t>> version_parts(std::string_view text) {
    text = core::trim_unicode_space(text);
    while (text.starts_with('v')) text.remove_prefix(1);
    std::vector<std::uint64_t> parts;
    while (true) {
        const auto dot = text.find('.');
        // Without a further dot the count is npos, and substr takes all the rest; the cut at "-"
        // below relies on the same rule.
        std::string_view piece = text.substr(0, dot);
        piece = piece.substr(0, piece.find('-'));
        auto n = version_number(piece);
        if (!n) return std::nullopt;
        parts.push_back(*n);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

}  // namespace

void to_json(Json& j, const LocalModelEntry& e) {
    j = Json{
        {"id", e.id}, {"name", e.name}, {"size_bytes", e.size_bytes}, {"tools_capable", e.tools_capable}};
}

// For version_supported, null means the comparison could not be made, which is different from
// false.
void to_json(Json& j, const LocalModelsStatus& s) {
    j = Json{{"enabled", s.enabled},
             {"reachable", s.reachable},
             {"base_url", s.base_url},
             {"version", optional_text(s.version)},
             {"version_supported", s.version_supported ? Json(*s.version_supported) : Json(nullptr)},
             {"models", s.models},
             {"hidden_cloud_models", s.hidden_cloud_models},
             {"error", optional_text(s.error)},
             {"warning", optional_text(s.warning)}};
}

// Starts from the endpoint's own JSON and adds the flag; the view says whether a token exists and
// does not hold its text.
void to_json(Json& j, const LocalEndpointView& v) {
    j = Json(v.endpoint);
    j["has_token"] = v.has_token;
}

void to_json(Json& j, const EndpointModelEntry& e) {
    j = Json{{"id", e.id},
             {"name", e.name},
             {"tools_capable", e.tools_capable ? Json(*e.tools_capable) : Json(nullptr)}};
}

void to_json(Json& j, const LocalEndpointStatus& s) {
    j = Json{{"id", s.id},
             {"name", s.name},
             {"kind", settings::kind_text(s.kind)},
             {"reachable", s.reachable},
             {"error", optional_text(s.error)},
             {"models", s.models},
             {"hidden_cloud_models", s.hidden_cloud_models}};
}

// Keeps "no token" apart from "could not read"; drop_token_for_new_host depends on that difference
// to decide whether to refuse an edit.
std::expected<std::optional<SecretString>, std::string> read_endpoint_token(const std::string& id) {
    auto token = keyring::lookup(endpoint_keyring_service(), id);
    if (token) return std::optional<SecretString>(std::move(*token));
    if (token.error().kind() == keyring::LookupError::Kind::missing) return std::optional<SecretString>();
    return std::unexpected(token.error().message());
}

// Does not log, since callers treat a failure differently: some only log it, and
// drop_token_for_new_host may refuse the edit.
std::expected<void, std::string> clear_endpoint_token(const std::string& id) {
    return keyring::clear(endpoint_keyring_service(), id);
}

bool token_present(const std::string& id) {
    auto token = read_endpoint_token(id);
    if (!token) {
        CORVANE_LOG_WARN("app::llm::local_models", "endpoint token read failed", field("endpoint", id),
                         field("error", token.error()));
        return false;
    }
    return token->has_value();
}

// Compares numbers, not text: "0.10.0" is at least "0.9.1" because 10 exceeds 9, while "0.5" is
// below "0.5.0". Gives none when either side cannot be read as a version.
std::optional<bool> version_at_least(std::string_view have, std::string_view want) {
    auto h = version_parts(have), w = version_parts(want);
    if (!h || !w) return std::nullopt;
    // Element by element; a prefix is the smaller.
    return !std::lexicographical_compare(h->begin(), h->end(), w->begin(), w->end());
}

// Takes the endpoint by value so that the coroutine keeps its own copy across the awaits. The
// status starts as unreachable and is changed only once a probe or listing has answered.
asio::awaitable<LocalEndpointStatus> endpoint_status(LocalEndpoint endpoint) {
    LocalEndpointStatus s{endpoint.id, endpoint.name, endpoint.kind, false, std::nullopt, {}, {}};
    const http::Client http = agent::llm::endpoint_http_client(endpoint.base_url, request_limit);
    // Puts the endpoint id in front of the model name, so equal names on two endpoints stay
    // distinct: "llama" on endpoint "a" becomes "endpoint:a/llama".
    const auto model_id = [&](const std::string& name) {
        return fmt::format("endpoint:{}/{}", endpoint.id, name);
    };
    if (endpoint.kind == LocalEndpointKind::ollama) {
        // No token is read or sent to an Ollama endpoint.
        auto probe = co_await agent::llm::probe_with(http, endpoint.base_url);
        if (!probe) {
            s.error = std::move(probe.error());
            co_return s;
        }
        s.reachable = true;
        for (auto& m : probe->models) s.models.push_back({model_id(m.name), m.name, m.tools_capable});
        s.hidden_cloud_models = std::move(probe->cloud_models);
        co_return s;
    }
    // A token that cannot be read is left out, without a log line.
    auto read = [id = endpoint.id] { return read_endpoint_token(id); };
    auto token = co_await rt::spawn_blocking(std::move(read));
    std::optional<SecretString> bearer;
    if (token) bearer = std::move(*token);
    auto models = co_await agent::llm::list_models(http, endpoint.base_url, std::move(bearer));
    if (!models) {
        s.error = std::move(models.error());
        co_return s;
    }
    s.reachable = true;
    // The listing is used for names alone, so tool support is left unknown and goes out as null.
    for (auto& name : *models) s.models.push_back({model_id(name), name, std::nullopt});
    co_return s;
}

asio::awaitable<LocalModelsStatus> local_models_status() {
    const auto settings = co_await rt::spawn_blocking(&settings::resolve_local_models);
    LocalModelsStatus s;
    s.enabled = settings.enabled;
    s.base_url = settings.base_url;
    s.warning = settings.warning;
    // Returns before any network call; the base URL and the settings warning are already filled
    // in, so a disabled setup still reports them.
    if (!s.enabled) co_return s;
    auto probe = co_await agent::llm::probe(s.base_url);
    if (!probe) {
        s.error = std::move(probe.error());
        co_return s;
    }
    s.reachable = true;
    // Has to come before the next line, which moves the version text out of the probe.
    s.version_supported = version_at_least(probe->version, min_ollama_version);
    s.version = std::move(probe->version);
    for (auto& m : probe->models)
        s.models.push_back({fmt::format("ollama:{}", m.name), m.name, m.size_bytes, m.tools_capable});
    s.hidden_cloud_models = std::move(probe->cloud_models);
    co_return s;
}

asio::awaitable<std::vector<LocalEndpointView>> local_endpoints_list() {
    co_return co_await rt::spawn_blocking(&list_now);
}

asio::awaitable<std::vector<LocalEndpointStatus>> local_endpoints_status() {
    auto endpoints = co_await rt::spawn_blocking(&settings::resolve_local_endpoints);
    std::vector<LocalEndpointStatus> out;
    // One at a time, in the order of the file.
    for (auto& e : endpoints) out.push_back(co_await endpoint_status(std::move(e)));
    co_return out;
}

asio::awaitable<std::expected<void, std::string>> local_endpoint_upsert(LocalEndpoint endpoint) {
    // An endpoint that fails validation is turned away before the config lock or the keyring is
    // touched.
    if (auto ok = settings::validate_endpoint(endpoint); !ok) co_return ok;
    auto write = [endpoint = std::move(endpoint)] { return upsert_endpoint(endpoint); };
    co_return co_await rt::spawn_blocking(std::move(write));
}

asio::awaitable<std::expected<void, std::string>> local_endpoint_delete(std::string id) {
    auto remove = [id = std::move(id)] { return delete_endpoint(id); };
    co_return co_await rt::spawn_blocking(std::move(remove));
}

asio::awaitable<std::expected<void, std::string>> local_endpoint_set_token(std::string id,
                                                                           std::string value) {
    // Taking the text wipes the argument's buffer; the secret is wiped when the command ends.
    auto set = [id = std::move(id), token = SecretString(std::move(value))] { return set_token(id, token); };
    co_return co_await rt::spawn_blocking(std::move(set));
}

// Here removing the token is the whole request, so a failure is returned as well as logged, unlike
// in delete_endpoint.
asio::awaitable<std::expected<void, std::string>> local_endpoint_clear_token(std::string id) {
    auto clear = [id = std::move(id)]() -> std::expected<void, std::string> {
        auto cleared = clear_endpoint_token(id);
        if (!cleared)
            CORVANE_LOG_WARN("app::llm::local_models", "local_endpoint_clear_token failed",
                             field("endpoint", id), field("error", cleared.error()));
        return cleared;
    };
    co_return co_await rt::spawn_blocking(std::move(clear));
}

}  // namespace corvane::app::llm
