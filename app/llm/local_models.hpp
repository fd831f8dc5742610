#pragma once

// The local-models screen: the built-in Ollama server's status and models, the
// custom endpoints (kept in config.toml) with their reachability and models,
// and each endpoint's optional bearer token (keyring service
// "corvane-local-endpoint", user name = endpoint id). Every command reads the
// settings, the endpoint list and the keyring afresh; nothing is cached.
//
// The plain token functions block on the keyring: from a coroutine, call them
// through rt::spawn_blocking. The commands do so themselves.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/local_models.hpp"
#include "core/json.hpp"
#include "core/secret_string.hpp"

namespace corvane::app::llm {

using settings::LocalEndpoint;
using settings::LocalEndpointKind;

inline constexpr std::string_view endpoint_token_service = "corvane-local-endpoint";
// The oldest Ollama release whose API the clients are written against.
inline constexpr std::string_view min_ollama_version = "0.6.4";

struct LocalModelEntry {
    std::string id;  // "ollama:" + name
    std::string name;
    std::uint64_t size_bytes = 0;
    bool tools_capable = false;
};
void to_json(Json& j, const LocalModelEntry& e);

struct LocalModelsStatus {
    bool enabled = false;
    bool reachable = false;
    std::string base_url;
    std::optional<std::string> version;
    std::optional<bool> version_supported;
    std::vector<LocalModelEntry> models;
    std::vector<std::string> hidden_cloud_models;
    std::optional<std::string> error;
    std::optional<std::string> warning;
};
void to_json(Json& j, const LocalModelsStatus& s);

struct LocalEndpointView {
    LocalEndpoint endpoint;
    bool has_token = false;
};
void to_json(Json& j, const LocalEndpointView& v);

struct EndpointModelEntry {
    std::string id;  // "endpoint:" + endpoint id + "/" + name
    std::string name;
    std::optional<bool> tools_capable;  // none for an OpenAI-compatible endpoint
};
void to_json(Json& j, const EndpointModelEntry& e);

struct LocalEndpointStatus {
    std::string id;
    std::string name;
    LocalEndpointKind kind = LocalEndpointKind::ollama;
    bool reachable = false;
    std::optional<std::string> error;
    std::vector<EndpointModelEntry> models;
    std::vector<std::string> hidden_cloud_models;
};
void to_json(Json& j, const LocalEndpointStatus& s);

// The stored token; none when there is no entry; the keyring's error text otherwise.
std::expected<std::optional<core::SecretString>, std::string> read_endpoint_token(const std::string& id);
// Deletes the entry; a missing entry is success.
std::expected<void, std::string> clear_endpoint_token(const std::string& id);
// Whether a token is stored; a failed read is logged and counts as none.
bool token_present(const std::string& id);

// Whether the reported version is at least `want`: dotted decimal numbers, a
// leading "v" and a "-suffix" on each part ignored. None when either does not parse.
std::optional<bool> version_at_least(std::string_view have, std::string_view want);

// Probes one endpoint (a 5 s limit per request); never fails.
asio::awaitable<LocalEndpointStatus> endpoint_status(LocalEndpoint endpoint);

// Commands.
asio::awaitable<LocalModelsStatus> local_models_status();
asio::awaitable<std::vector<LocalEndpointView>> local_endpoints_list();
asio::awaitable<std::vector<LocalEndpointStatus>> local_endpoints_status();
// Adds the endpoint, or replaces the one with its id in place; refuses a ninth.
// A new id or a changed base URL drops the stored token first, so a token is
// never sent to a host it was not given for.
asio::awaitable<std::expected<void, std::string>> local_endpoint_upsert(LocalEndpoint endpoint);
asio::awaitable<std::expected<void, std::string>> local_endpoint_delete(std::string id);
asio::awaitable<std::expected<void, std::string>> local_endpoint_set_token(std::string id, std::string value);
asio::awaitable<std::expected<void, std::string>> local_endpoint_clear_token(std::string id);

}  // namespace corvane::app::llm
