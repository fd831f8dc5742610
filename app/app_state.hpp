#pragma once

// The application-wide state object handed to IPC commands: the inventory,
// credentials, policy, the HTTP client and what the agent may see.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/registry.hpp"
#include "core/inventory/live.hpp"
#include "policy/engine.hpp"

namespace corvane::agent {
class ScrollbackSource;
}

namespace corvane::api {
class ApiClient;
}

namespace corvane::app {

struct AppState {
    static constexpr std::string_view state_name = "AppState";

    // The live inventory; every edit writes the file it was loaded from.
    std::shared_ptr<core::inventory::LiveInventory> inventory;
    // Shared by every user of credentials; its cache is swept by a task that
    // the setup starts.
    std::shared_ptr<auth::SecretRegistry> secret_registry;
    // Read-only after start-up; a changed policy file takes effect at the next start.
    std::shared_ptr<const policy::PolicyEngine> policy_engine;
    // What the user policy layer could not use, in the order found.
    std::vector<std::string> policy_warnings;
    // What the agent may see of the open SSH, console and API sessions; the
    // agent chat hands it to the agent. Set by the setup sequence.
    std::shared_ptr<const agent::ScrollbackSource> agent_sessions;
    // The one HTTP client of every API session and of the agent's API calls
    // (one connection pool, the certificate pins and pending certificates).
    std::shared_ptr<api::ApiClient> api_client;

    // Loads the inventory once; its failure is kept in the inventory's state,
    // never a start-up failure. Loads the policies: the shipped folder alone,
    // or both layers when a user folder is set; a policy file that does not
    // load, or no vendor policy at all, fails start-up.
    static std::expected<AppState, std::string> create(
        std::filesystem::path inventory_file, const std::filesystem::path& shipped_policies,
        const std::optional<std::filesystem::path>& user_policies);
};

}  // namespace corvane::app
