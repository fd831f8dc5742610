#pragma once

// From a click on an inventory device to a live shell: resolve the device and
// its jump hosts, connect them in order, open the shell, register it and start
// its output bridge. The reply is the new session id.

#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app/ipc/dispatch.hpp"
#include "app/session/terminal_table.hpp"
#include "app/ssh/connect.hpp"

namespace corvane::app {

struct AppState;

inline constexpr std::string_view shell_term = "xterm-256color";
inline constexpr std::uint16_t shell_cols = 80;
inline constexpr std::uint16_t shell_rows = 24;

asio::awaitable<std::expected<std::string, std::string>> do_connect_inner(
    ConnectContext ctx, std::shared_ptr<TerminalTable> terminals, std::string device_id,
    ResolvedConnectParams params);

asio::awaitable<std::expected<std::string, std::string>> connect_device(
    AppHandle& app, std::shared_ptr<AppState> state, std::shared_ptr<SshState> ssh,
    std::shared_ptr<TerminalTable> terminals, std::string device_id);

}  // namespace corvane::app
