#pragma once

// Serial consoles on the application side: the hotplug watcher, the table of
// open consoles, their IPC commands, and the reopening of a console whose
// cable comes back.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/exit_state.hpp"
#include "app/ipc/dispatch.hpp"
#include "console/hotplug.hpp"
#include "console/session.hpp"
#include "console/types.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace corvane::app::console {

inline constexpr std::string_view plug_event = "console:plug";
inline constexpr std::string_view reconnected_event = "console:reconnected";

struct ConsoleSessionEntry {
    std::shared_ptr<corvane::console::Session> session;
    // The output bridge of the terminal hub, aborted when the entry goes.
    rt::Task<void> bridge;
    std::string label;
    // Kept to open the port again with the same settings when its cable returns.
    corvane::console::ConnectParams params;
};

class ConsoleState : public OpenWork {
public:
    static constexpr std::string_view state_name = "ConsoleState";

    explicit ConsoleState(corvane::console::HotplugWatcher watcher) : hotplug(std::move(watcher)) {}

    corvane::console::HotplugWatcher hotplug;
    // `sessions` is touched only under `mutex`, held for one lookup, insertion,
    // swap or removal and never across an open, a close or a wait on a session.
    mutable rt::Mutex mutex;
    std::unordered_map<std::string, ConsoleSessionEntry> sessions;

    // A console whose port is still there holds back quitting; so does a
    // table that is locked right now.
    bool has_open_work() const override;
};

// The argument of connect_console_cable: the connect settings at the top level.
struct ConsoleConnectArgs {
    corvane::console::ConnectParams params;
    static std::expected<ConsoleConnectArgs, std::string> read_json(const JsonInput& v);
    static constexpr std::string_view kind_name = "ConsoleConnectArgs";
};

// Starts the watcher and the two tasks that follow it (plug events to the
// interface, reopening of dropped consoles), registers ConsoleState and adds
// it to the quit check. `options` points the watcher at another sysfs in tests.
std::shared_ptr<ConsoleState> install(StateRegistry& states, rt::Runtime& runtime,
                                      const AppHandle& app_handle,
                                      corvane::console::HotplugOptions options = {});

// Opens again, under the same id, label and settings, every console on
// `port_path` whose port had gone away.
asio::awaitable<void> reconnect_dropped_sessions(AppHandle app_handle, std::shared_ptr<ConsoleState> state,
                                                 std::string port_path);

Json list_console_cables(const std::shared_ptr<ConsoleState>& state);
asio::awaitable<Json> list_console_driver_status();
asio::awaitable<std::expected<Json, std::string>> connect_console_cable(AppHandle& app_handle,
                                                                        std::shared_ptr<ConsoleState> state,
                                                                        ConsoleConnectArgs args);
asio::awaitable<std::expected<void, std::string>> console_send_break(std::shared_ptr<ConsoleState> state,
                                                                     std::string session_id);
asio::awaitable<std::expected<void, std::string>> disconnect_console_session(
    std::shared_ptr<ConsoleState> state, std::string session_id);

void add_console_commands(std::vector<Command>& commands);

}  // namespace corvane::app::console
