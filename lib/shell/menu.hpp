#pragma once

#include <gtk/gtk.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/gobject_ptr.hpp"
#include "shell/menu_spec.hpp"

namespace corvane::shell {

struct BuiltMenu {
    GObjectPtr<GtkWidget> bar;
    GObjectPtr<GtkAccelGroup> accelerators;
    std::map<std::string, std::shared_ptr<CheckItem>> checks;
};

// Builds a GTK menu bar on the main thread. `clicked` receives the id of every
// program item (plain or check) the user activates; `edit` runs the predefined
// editing items against the focused content.
std::expected<BuiltMenu, std::string> build_menu(const std::vector<MenuSpec>& menus,
                                                 std::function<void(const std::string&)> clicked,
                                                 std::function<void(MenuItemKind)> edit);

}  // namespace corvane::shell
