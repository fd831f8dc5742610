#pragma once

// The application-wide state object handed to IPC commands. Its fields arrive
// with their subsystems (credentials, SSH, policy and API sessions come later).

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "auth/registry.hpp"
#include "core/inventory/live.hpp"

namespace corvane::app {

struct AppState {
    static constexpr std::string_view state_name = "AppState";

    // Fixed at start-up; the file every inventory edit writes.
    std::filesystem::path inventory_file;
    std::shared_ptr<core::inventory::LiveInventory> inventory;
    // Shared by every user of credentials; its cache is swept by a task that
    // the setup starts.
    std::shared_ptr<auth::SecretRegistry> secret_registry;

    // Loads the inventory once; its failure is kept in the inventory's state,
    // never a start-up failure.
    static std::expected<AppState, std::string> create(std::filesystem::path inventory_file);
};

}  // namespace corvane::app
