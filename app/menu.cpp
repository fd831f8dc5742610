#include "app/menu.hpp"

#include "core/try.hpp"

namespace corvane::app::menu {

using shell::KeyOwner;
using shell::MenuItemKind;

std::vector<shell::MenuSpec> layout() {
    // Of the predefined items this platform shows only cut, copy, paste and select
    // all; separators always show. Ctrl+K and Ctrl+Shift+K belong to the page: its
    // shortcuts toggle the full palette (a window accelerator would take the key
    // first and only ever open the sessions list) and clear the focused pane.
    return {
        // Quit asks the same question as closing the window while sessions are open.
        // Its key is Ctrl+Shift+Q, not Ctrl+Q: a terminal keeps Ctrl+Q (XON) and every
        // other plain Ctrl combination but Ctrl+K.
        {"Corvane",
         {{MenuItemKind::item, "app-about", "About Corvane", ""},
          {MenuItemKind::item, "app-settings", "Settings\u2026", ""},
          {MenuItemKind::separator, "", "", ""},
          {MenuItemKind::item, "app-quit", "Quit", "<Control><Shift>q"}}},
        {"Edit",
         {{MenuItemKind::separator, "", "", ""},
          {MenuItemKind::cut, "", "", ""},
          {MenuItemKind::copy, "", "", ""},
          {MenuItemKind::paste, "", "", ""},
          {MenuItemKind::select_all, "", "", ""}}},
        {"View",
         {{MenuItemKind::check, "view-button-bar", "Button Bar", ""},
          {MenuItemKind::check, "view-broadcast-bar", "Broadcast Input", ""},
          {MenuItemKind::item, "view-clear-terminal", "Clear Terminal", "<Control><Shift>k",
           KeyOwner::page}}},
        {"Window",
         {{MenuItemKind::separator, "", "", ""},
          {MenuItemKind::item, "window-jump-to-session", "Jump to Session\u2026", "<Control>k",
           KeyOwner::page},
          {MenuItemKind::item, "window-sort-tabs", "Sort Tabs Alphabetically", ""},
          {MenuItemKind::separator, "", "", ""}}},
    };
}

std::expected<MenuState, std::string> install(const Installer& set_menu) {
    auto checks = TRY(set_menu(layout()));
    MenuState state;
    for (auto& [id, item] : checks) {
        if (id == "view-button-bar") state.button_bar = item;
        if (id == "view-broadcast-bar") state.broadcast_bar = item;
    }
    if (!state.button_bar || !state.broadcast_bar)
        return std::unexpected(std::string("the menu was built without its check items"));
    return state;
}

std::optional<std::string_view> event_for(std::string_view id) {
    static constexpr std::pair<std::string_view, std::string_view> events[] = {
        {"app-about", "menu:about"},
        {"app-settings", "menu:settings"},
        {"view-button-bar", "menu:toggle-button-bar"},
        {"view-broadcast-bar", "menu:toggle-broadcast-bar"},
        {"view-clear-terminal", "menu:clear-terminal"},
        {"window-jump-to-session", "menu:jump-to-session"},
        {"window-sort-tabs", "menu:sort-tabs"},
    };
    for (const auto& [item, event] : events)
        if (item == id) return event;
    return std::nullopt;
}

void forward_menu_event(const AppHandle& app_handle, std::string_view id) {
    if (id == "app-quit") {
        app_handle.exit(0);
        return;
    }
    if (auto event = event_for(id)) app_handle.emit(*event, Json(nullptr));
}

std::expected<void, std::string> set_menu_checked(std::string_view id, bool checked, const MenuState& state) {
    const std::shared_ptr<shell::CheckItem>* item = nullptr;
    if (id == "view-button-bar") item = &state.button_bar;
    if (id == "view-broadcast-bar") item = &state.broadcast_bar;
    if (!item || !*item) return {};
    return (*item)->set_checked(checked);
}

}  // namespace corvane::app::menu

namespace corvane::app {

void add_menu_commands(std::vector<Command>& commands) {
    // Reads its arguments before its state object, unlike every other command.
    commands.push_back(command<Mode::sync>(
        "set_menu_checked",
        [](std::string id, bool checked, std::shared_ptr<MenuState> state) {
            return menu::set_menu_checked(id, checked, *state);
        },
        arg<std::string>("id"), arg<bool>("checked"), state<MenuState>("menuState")));
}

}  // namespace corvane::app
