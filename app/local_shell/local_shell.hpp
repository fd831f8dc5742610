#pragma once

// Local shells on the application side: the table of open shells and their
// IPC commands, all switched by the local-terminal setting except closing.
// Local shells are never shown to the agent. Unlike an SSH session or a
// console, a running shell does not hold back quitting: the window's close
// ends it.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/exit_state.hpp"
#include "app/ipc/dispatch.hpp"
#include "localpty/session.hpp"
#include "localpty/types.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace corvane::app::local_shell {

inline constexpr std::string_view disabled_text = "the local terminal is disabled by configuration";

struct LocalSessionEntry {
    std::shared_ptr<localpty::Session> session;
    // The output bridge of the terminal hub, aborted when the entry goes.
    rt::Task<void> bridge;
    std::string label;
    // A restart opens the new program from these.
    localpty::OpenParams params;
};

struct LocalPtyState {
    static constexpr std::string_view state_name = "LocalPtyState";

    // `sessions` is touched only under `mutex`, held for one lookup, insertion,
    // swap or removal and never while a session opens or closes.
    mutable rt::Mutex mutex;
    std::unordered_map<std::string, LocalSessionEntry> sessions;
};

std::shared_ptr<LocalPtyState> install(StateRegistry& states);

asio::awaitable<Json> list_available_shells();
asio::awaitable<std::expected<Json, std::string>> open_local_shell(AppHandle& app_handle,
                                                                   std::shared_ptr<LocalPtyState> state,
                                                                   localpty::OpenParams params);
asio::awaitable<std::expected<void, std::string>> restart_local_shell(AppHandle& app_handle,
                                                                      std::shared_ptr<LocalPtyState> state,
                                                                      std::string session_id);
asio::awaitable<std::expected<void, std::string>> disconnect_local_session(
    std::shared_ptr<LocalPtyState> state, std::string session_id);

void add_local_shell_commands(std::vector<Command>& commands);

}  // namespace corvane::app::local_shell
