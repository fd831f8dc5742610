/*
 * Builds the state that start-up hands on, from an inventory file and one or two policy folders.
 * The policies are loaded into a local engine, checked for at least one vendor and then frozen
 * behind a pointer to const; the secret registry and HTTP client are created only once that has
 * succeeded. A policy error comes back as text, with no half-built state.
 */
#include "app/app_state.hpp"

#include <fmt/format.h>

#include "api/client.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace corvane::app {

namespace {

struct LoadedPolicyLayers {
    std::shared_ptr<const policy::PolicyEngine> engine;
    std::vector<std::string> warnings;
};

// Each user-layer warning is logged.
std::expected<LoadedPolicyLayers, std::string> load_policy_layers(
    const std::filesystem::path& shipped, const std::optional<std::filesystem::path>& user) {
    LoadedPolicyLayers out;
    policy::PolicyEngine engine;
    if (user) {
        auto layered = policy::PolicyEngine::from_layers(shipped, *user);
        if (!layered) return std::unexpected("policy load failed: " + layered.error().message());
        engine = std::move(layered->engine);
        out.warnings = std::move(layered->warnings);
    } else {
        auto single = policy::PolicyEngine::load_from_dir(shipped);
        if (!single) return std::unexpected("policy load failed: " + single.error().message());
        engine = std::move(*single);
    }
    // Logged before the vendor check, so the warnings are on record even when that check fails
    // start-up. Without a user folder the list is empty and nothing is logged.
    for (const auto& warning : out.warnings)
        CORVANE_LOG_WARN("app::policy::user_layer", "user policy layer", field("warning", warning));
    if (engine.vendors().empty())
        return std::unexpected(
            fmt::format("no vendor policies loaded from {}; the installer may not have bundled the policies/ "
                        "directory correctly",
                        core::utf8_lossy(shipped.native())));
    out.engine = std::make_shared<const policy::PolicyEngine>(std::move(engine));
    return out;
}

}  // namespace

std::expected<AppState, std::string> AppState::create(
    std::filesystem::path inventory_file, const std::filesystem::path& shipped_policies,
    const std::optional<std::filesystem::path>& user_policies) {
    AppState state;
    auto inventory = core::inventory::load_inventory(inventory_file);
    auto policies = load_policy_layers(shipped_policies, user_policies);
    if (!policies) return std::unexpected(std::move(policies.error()));
    state.inventory = std::make_shared<core::inventory::LiveInventory>(
        inventory_file, std::move(inventory.state), std::move(inventory.stamp));
    state.secret_registry = auth::SecretRegistry::standard();
    // The error case has already returned, so both members can be moved out of the loaded layers;
    // nothing reads them afterwards.
    state.policy_engine = std::move(policies->engine);
    state.policy_warnings = std::move(policies->warnings);
    state.api_client = std::make_shared<api::ApiClient>();
    return state;
}

}  // namespace corvane::app
