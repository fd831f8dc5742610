#pragma once

// The main window: a GTK window holding the native menu and the web view that
// shows the interface. Main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/asset_scheme.hpp"
#include "shell/config.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/input_order.hpp"
#include "shell/menu.hpp"
#include "shell/reply.hpp"
#include "shell/window_drop.hpp"

namespace corvane::shell {

struct WindowHooks {
    // A script message from the page: its text and the handle that answers it.
    std::function<void(std::string text, Reply reply)> message;
    std::function<void(WebKitLoadEvent event)> load_changed;
    // The user asks to close the window; true holds it open.
    std::function<bool()> close_requested;
    // Files dragged over the window (see WindowDrop).
    WindowDrop::Emit drag_event;
};

class MainWindow {
public:
    // Builds the web view and the window, shows it and starts loading the interface.
    MainWindow(GtkApplication* app, const ShellConfig& config, WindowHooks hooks);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Destroys the window and its web view. The object itself stays until the loop
    // has ended, since WebKit may still hold the callbacks registered with it.
    void close();
    bool is_open() const { return m_window != nullptr; }

    GtkWindow* window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }
    WebKitWebView* view() const { return m_view; }

    // Un-minimises, shows and focuses the window.
    void present();
    // Puts `menu` above the page, in place of the previous one.
    void show_menu(BuiltMenu menu);
    // Runs a predefined editing item against the page's focused content.
    void edit(MenuItemKind kind);

private:
    void create_view();
    void create_window(GtkApplication* app);
    bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) const;
    void follow_drags();

    const ShellConfig& m_config;
    WindowHooks m_hooks;
    AssetScheme m_scheme;
    GObjectPtr<WebKitWebContext> m_context;
    GObjectPtr<WebKitUserContentManager> m_content;
    GtkWidget* m_window = nullptr;  // owned by GTK until close()
    GtkWidget* m_box = nullptr;     // owned by the window
    WebKitWebView* m_view = nullptr;
    std::unique_ptr<InputOrder> m_order;
    std::optional<BuiltMenu> m_menu;
    WindowDrop m_drop;
};

}  // namespace corvane::shell
