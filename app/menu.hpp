#pragma once

// The native menu: its layout, the seven program items that become "menu:" events,
// Quit, and the two check marks the interface sets.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ipc/dispatch.hpp"
#include "shell/menu_spec.hpp"

namespace corvane::app {

struct MenuState {
    static constexpr std::string_view state_name = "MenuState";
    std::shared_ptr<shell::CheckItem> button_bar;
    std::shared_ptr<shell::CheckItem> broadcast_bar;
};

namespace menu {

// The four menus, in bar order, as this platform shows them.
std::vector<shell::MenuSpec> layout();

// Builds and sets the menu, returning the check items by id.
using Installer =
    std::function<std::expected<std::vector<std::pair<std::string, std::shared_ptr<shell::CheckItem>>>,
                                std::string>(const std::vector<shell::MenuSpec>&)>;

std::expected<MenuState, std::string> install(const Installer& set_menu);

// The event of a clicked program item; nothing for any other id (Quit included,
// which asks to exit instead).
std::optional<std::string_view> event_for(std::string_view id);

void forward_menu_event(const AppHandle& app_handle, std::string_view id);

std::expected<void, std::string> set_menu_checked(std::string_view id, bool checked, const MenuState& state);

}  // namespace menu

void add_menu_commands(std::vector<Command>& commands);

}  // namespace corvane::app
