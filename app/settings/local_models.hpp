#pragma once

// The local-model settings of config.toml's "local_models" section: the
// built-in Ollama server on loopback and up to 8 user-defined endpoints.
// Reading never fails (a bad value falls back to its default, with at most one
// warning); writing refuses a bad value before anything is written.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/config_file.hpp"
#include "core/json.hpp"

namespace corvane::app::settings {

inline constexpr std::string_view default_local_models_url = "http://127.0.0.1:11434";
inline constexpr std::uint32_t num_ctx_default = 16384, num_ctx_min = 1024, num_ctx_max = 262144;
inline constexpr std::uint32_t turn_ceiling_default = 4096, turn_ceiling_min = 256, turn_ceiling_max = 32768;
inline constexpr std::uint32_t context_length_min = 1024, context_length_max = 2097152;
inline constexpr std::size_t max_local_endpoints = 8;

struct ResolvedLocalModels {
    bool enabled = false;
    std::string base_url;
    std::uint32_t num_ctx = num_ctx_default;
    std::string keep_alive;
    std::uint32_t turn_token_ceiling = turn_ceiling_default;
    bool env_override = false;  // CORVANE_LOCAL_MODELS_URL was given, even if then refused
    std::optional<std::string> warning;
};

// The reply of get_local_models_settings: all of ResolvedLocalModels but the ceiling.
struct LocalModelsSettings {
    ResolvedLocalModels resolved;
};
void to_json(Json& j, const LocalModelsSettings& s);

enum class LocalEndpointKind { ollama, openai_compat };
std::string_view kind_text(LocalEndpointKind kind);
void to_json(Json& j, LocalEndpointKind kind);

struct LocalEndpoint {
    std::string id;
    std::string name;
    LocalEndpointKind kind = LocalEndpointKind::ollama;
    std::string base_url;
    std::uint32_t context_length = 0;

    bool operator==(const LocalEndpoint&) const = default;

    // The IPC argument: an object with the five keys, all required, others ignored.
    static std::expected<LocalEndpoint, std::string> read_json(const JsonInput& v);
    static constexpr std::string_view kind_name = "LocalEndpoint";
};
void to_json(Json& j, const LocalEndpoint& e);

ResolvedLocalModels resolve_local_models();
// At most 8, in file order; entries that do not read, fail validate_endpoint or
// repeat an id are skipped.
std::vector<LocalEndpoint> resolve_local_endpoints();
std::vector<LocalEndpoint> local_endpoints_of(const ConfigTable& doc);

bool keep_alive_is_valid(std::string_view text);
std::expected<void, std::string> validate_endpoint(const LocalEndpoint& endpoint);

std::expected<void, std::string> write_local_models_at(const std::filesystem::path& path, bool enabled,
                                                       const std::string& base_url, std::uint32_t num_ctx,
                                                       const std::string& keep_alive);
std::expected<void, std::string> write_local_endpoints(const std::vector<LocalEndpoint>& endpoints);
// Replaces the list inside an edit of config.toml; an empty list removes the key.
void store_local_endpoints(ConfigTable& doc, const std::vector<LocalEndpoint>& endpoints);

// Commands.
asio::awaitable<LocalModelsSettings> get_local_models_settings();
asio::awaitable<std::expected<void, std::string>> set_local_models_settings(
    bool enabled, std::optional<std::string> base_url, std::uint32_t num_ctx, std::string keep_alive);

}  // namespace corvane::app::settings
