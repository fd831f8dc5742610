#include "app/app_state.hpp"

namespace corvane::app {

std::expected<AppState, std::string> AppState::create(std::filesystem::path inventory_file) {
    AppState state;
    state.inventory_file = inventory_file;
    state.inventory = std::make_shared<core::inventory::LiveInventory>(
        inventory_file, core::inventory::load_initial_state(inventory_file));
    state.secret_registry = auth::SecretRegistry::standard();
    return state;
}

}  // namespace corvane::app
