#pragma once

// The command policy gate as the application builds it at start-up, and the
// policy settings command.

#include <asio/awaitable.hpp>
#include <expected>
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

struct LoadedPolicies {
    std::shared_ptr<const policy::PolicyEngine> engine;
    std::vector<std::string> warnings;
};

// The shipped folder alone, or both layers when a user folder is set. Fails
// with the text that stops start-up: a policy file that does not load, or no
// vendor policy at all. Each user-layer warning is logged.
std::expected<LoadedPolicies, std::string> load_policies(const std::filesystem::path& shipped,
                                                         const std::optional<std::filesystem::path>& user);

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
