#pragma once

// The shell services the page may call ("plugin" messages): one declared table
// of plugin operations. A pair that is not in the table is refused before
// anything runs. Main thread.

#include <gtk/gtk.h>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shell/bridge.hpp"
#include "shell/reply.hpp"

namespace corvane::shell {

class UrlAllowList;
class UpdateService;

// What the operations act on; the application owns all of it.
struct PluginServices {
    std::function<GtkWindow*()> parent_window;  // for dialogs; null when the window is gone
    const UrlAllowList* allow_list = nullptr;
    std::string version;
    UpdateService* updates = nullptr;
    std::function<void()> restart;  // ends the loop and starts the program again
};

struct PluginOp {
    std::string_view plugin;
    std::string_view op;
    void (*run)(PluginServices& services, const Json& args, Reply reply);
};

std::span<const PluginOp> plugin_ops();

// Runs the operation `message` names, or answers "<plugin>.<op> not allowed".
void call_plugin(PluginServices& services, const PluginMessage& message, Reply reply);

}  // namespace corvane::shell
