#pragma once

// Local shells on the application side: their IPC commands, all switched by
// the local-terminal setting except closing. Open shells are in the terminal
// table; they are never shown to the agent, and unlike an SSH session or a
// console a running shell does not hold back quitting: the window's close
// ends it.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/dispatch.hpp"
#include "app/session/terminal_table.hpp"
#include "localpty/types.hpp"

namespace corvane::app::local_shell {

inline constexpr std::string_view disabled_text = "the local terminal is disabled by configuration";

asio::awaitable<Json> list_available_shells();
asio::awaitable<std::expected<Json, std::string>> open_local_shell(AppHandle& app_handle,
                                                                   std::shared_ptr<TerminalTable> terminals,
                                                                   localpty::OpenParams params);
asio::awaitable<std::expected<void, std::string>> restart_local_shell(
    AppHandle& app_handle, std::shared_ptr<TerminalTable> terminals, std::string session_id);
asio::awaitable<std::expected<void, std::string>> disconnect_local_session(
    std::shared_ptr<TerminalTable> terminals, std::string session_id);

void add_local_shell_commands(std::vector<Command>& commands);

}  // namespace corvane::app::local_shell
