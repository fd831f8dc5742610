#pragma once

// The desktop shell: one GtkApplication (one instance per user, deep links through
// `open`), one window hosting a WebKit web view that loads the embedded interface
// from the asset scheme, the page bridge, the native menu and the shell services
// (dialogs, clipboard, URL opener, process restart, updater).
//
// Threads: `run` owns the main thread. `emit`, `request_exit` and the reply of an
// invoke may be called from any thread; everything else runs on the main thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/config.hpp"
#include "shell/menu_spec.hpp"
#include "shell/reply.hpp"

namespace corvane::shell {

struct ShellCallbacks {
    // Runs once, on the main thread, in the first instance only, when the toolkit
    // has started and before the window is made: work begun here overlaps the
    // window's and the web engine's start.
    std::function<void()> started;
    // Runs once, on the main thread, after the window exists and before the page's
    // first call is served. An error stops the application.
    std::function<std::expected<void, std::string>()> setup;
    // An application command. The application answers every name, unknown ones included.
    std::function<void(std::string cmd, Json args, Reply reply)> invoke;
    // A later start of the program: its arguments (URIs), in order.
    std::function<void(std::vector<std::string> args)> second_instance;
    // A window close or an exit request; true cancels it.
    std::function<bool()> should_block_exit;
    // Called when a close or exit was held back.
    std::function<void()> exit_blocked;
    // The event loop is ending.
    std::function<void()> exiting;
};

class Application {
public:
    Application(ShellConfig config, ShellCallbacks callbacks);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the event loop; returns the exit code.
    int run(int argc, char** argv);

    // Delivers an event to every page, in emission order; events before the page is
    // ready wait for it. Any thread.
    void emit(std::string_view event, const Json& payload);
    // Like emit; `done` is called on the main thread once the page has taken
    // the event: its script has run and the promise it answered, if any, has
    // settled (or the event was dropped with the window or document). Any thread.
    void emit_paced(std::string_view event, const Json& payload, std::move_only_function<void()> done);
    // A terminal output event, paced as emit_paced: the page's listeners get
    // {"session_id", "data"} with the bytes as a Uint8Array where the page's
    // module is loaded, else the usual {"session_id", "data_b64"}. Any thread.
    void emit_output(std::string_view event, std::string_view session_id, std::string bytes,
                     std::move_only_function<void()> done);

    // Asks to end the application with `code`; held back while should_block_exit
    // says so. Any thread.
    void request_exit(int code);

    // Un-minimises, shows and focuses the main window. Main thread.
    void present_main_window();

    // Builds the native menu and puts it on the window; `clicked` gets each program
    // item's id. Main thread.
    std::expected<std::vector<std::pair<std::string, std::shared_ptr<CheckItem>>>, std::string> set_menu(
        const std::vector<MenuSpec>& menus, std::function<void(const std::string&)> clicked);

    bool restart_requested() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace corvane::shell
