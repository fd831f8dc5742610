#pragma once

// Where an installation keeps the shipped policies, and the policy settings
// command. The policies themselves are loaded with the application state.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

#include "app/ipc/dispatch.hpp"
#include "policy/engine.hpp"

namespace corvane::app {
struct AppState;
}

namespace corvane::app::policy_setup {

// "share/corvane" beside the folder of the running program, when it exists:
// where an installation keeps the shipped policies.
std::optional<std::filesystem::path> resource_dir();

struct PolicySettings {
    std::optional<std::string> user_dir;
    bool env_override = false;
    std::vector<std::string> vendors;  // tags, sorted by bytes
    std::vector<std::string> warnings;
};
void to_json(Json& j, const PolicySettings& s);

asio::awaitable<PolicySettings> get_policy_settings(std::shared_ptr<AppState> state);

void add_policy_commands(std::vector<Command>& c);

}  // namespace corvane::app::policy_setup
