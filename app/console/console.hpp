#pragma once

// Serial consoles on the application side: the hotplug watcher, the IPC
// commands, and the reopening of a console whose cable comes back. Open
// consoles are in the terminal table.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/dispatch.hpp"
#include "app/session/terminal_table.hpp"
#include "console/hotplug.hpp"
#include "console/types.hpp"

namespace corvane::app::console {

inline constexpr std::string_view plug_event = "console:plug";
inline constexpr std::string_view reconnected_event = "console:reconnected";

struct ConsoleState {
    static constexpr std::string_view state_name = "ConsoleState";

    explicit ConsoleState(corvane::console::HotplugWatcher watcher) : hotplug(std::move(watcher)) {}

    corvane::console::HotplugWatcher hotplug;
};

// The argument of connect_console_cable: the connect settings at the top level.
struct ConsoleConnectArgs {
    corvane::console::ConnectParams params;
    static std::expected<ConsoleConnectArgs, std::string> read_json(const JsonInput& v);
    static constexpr std::string_view kind_name = "ConsoleConnectArgs";
};

// Starts the watcher and the two tasks that follow it (plug events to the
// interface, reopening of dropped consoles in `terminals`) and registers
// ConsoleState. `options` points the watcher at another sysfs in tests.
std::shared_ptr<ConsoleState> install(StateRegistry& states, rt::Runtime& runtime,
                                      const AppHandle& app_handle, std::shared_ptr<TerminalTable> terminals,
                                      corvane::console::HotplugOptions options = {});

// Opens again, under the same id, label and settings, every console on
// `port_path` whose port had gone away.
asio::awaitable<void> reconnect_dropped_sessions(AppHandle app_handle,
                                                 std::shared_ptr<TerminalTable> terminals,
                                                 std::string port_path);

Json list_console_cables(const std::shared_ptr<ConsoleState>& state);
asio::awaitable<Json> list_console_driver_status();
asio::awaitable<std::expected<Json, std::string>> connect_console_cable(
    AppHandle& app_handle, std::shared_ptr<ConsoleState> state, std::shared_ptr<TerminalTable> terminals,
    ConsoleConnectArgs args);
asio::awaitable<std::expected<void, std::string>> console_send_break(std::shared_ptr<TerminalTable> terminals,
                                                                     std::string session_id);
asio::awaitable<std::expected<void, std::string>> disconnect_console_session(
    std::shared_ptr<TerminalTable> terminals, std::string session_id);

void add_console_commands(std::vector<Command>& commands);

}  // namespace corvane::app::console
