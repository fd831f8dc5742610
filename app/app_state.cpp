#include "app/app_state.hpp"

#include "api/client.hpp"
#include "app/api/api_session_state.hpp"
#include "app/policy/policy_state.hpp"

namespace corvane::app {

std::expected<AppState, std::string> AppState::create(
    std::filesystem::path inventory_file, const std::filesystem::path& shipped_policies,
    const std::optional<std::filesystem::path>& user_policies) {
    AppState state;
    state.inventory_file = inventory_file;
    auto inventory = core::inventory::load_inventory(inventory_file);
    auto policies = policy_setup::load_policies(shipped_policies, user_policies);
    if (!policies) return std::unexpected(std::move(policies.error()));
    state.inventory = std::make_shared<core::inventory::LiveInventory>(
        inventory_file, std::move(inventory.state), std::move(inventory.stamp));
    state.secret_registry = auth::SecretRegistry::standard();
    state.policy_engine = std::move(policies->engine);
    state.policy_warnings = std::move(policies->warnings);
    state.api_client = std::make_shared<api::ApiClient>();
    state.api_sessions = std::make_shared<api_sessions::ApiSessionState>();
    return state;
}

}  // namespace corvane::app
