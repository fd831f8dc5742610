#include "app/terminal/terminal_commands.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/console/console.hpp"
#include "app/local_shell/local_shell.hpp"
#include "app/session/session_log.hpp"
#include "app/ssh/connect_road.hpp"
#include "app/ssh/ssh_state.hpp"
#include "app/terminal/routing.hpp"
#include "core/base64.hpp"

namespace corvane::app {

namespace {

using Reply = asio::awaitable<std::expected<void, std::string>>;

asio::awaitable<Json> list_open_sessions(std::shared_ptr<AppState> state) {
    Json out = Json::array();
    for (auto& [id, meta] : co_await state->ssh->list_sessions()) {
        Json wire = Json::object();
        wire["session_id"] = id;
        wire["host"] = meta.host;
        wire["port"] = meta.port;
        wire["username"] = meta.username;
        wire["opened_at"] = rfc3339_utc(meta.opened_at);
        out.push_back(std::move(wire));
    }
    co_return out;
}

using console::ConsoleState;
using local_shell::LocalPtyState;
using ConsolePtr = std::shared_ptr<ConsoleState>;
using LocalPtr = std::shared_ptr<LocalPtyState>;

TerminalRouter every_terminal(const std::shared_ptr<AppState>& state, ConsolePtr consoles, LocalPtr shells) {
    return TerminalRouter(state->ssh, std::move(consoles), std::move(shells));
}

Reply send_input(std::shared_ptr<AppState> state, ConsolePtr consoles, LocalPtr shells,
                 std::string session_id, std::string data_b64) {
    // Decoded before routing: a bad payload is reported whatever the id.
    auto bytes = core::base64_decode_unpadded(data_b64);
    if (!bytes) co_return std::unexpected("invalid base64 input: " + bytes.error());
    const auto router = every_terminal(state, std::move(consoles), std::move(shells));
    auto session = co_await router.find(session_id);
    if (!session) co_return std::unexpected(session_not_found_text(session_id));
    co_return co_await session->send_input(std::move(*bytes));
}

Reply resize_pty(std::shared_ptr<AppState> state, ConsolePtr consoles, LocalPtr shells,
                 std::string session_id, std::uint16_t cols, std::uint16_t rows) {
    const auto router = every_terminal(state, std::move(consoles), std::move(shells));
    auto session = co_await router.find(session_id);
    if (!session) co_return std::unexpected(session_not_found_text(session_id));
    co_return co_await session->resize(cols, rows);
}

Reply clear_scrollback(std::shared_ptr<AppState> state, ConsolePtr consoles, LocalPtr shells,
                       std::string session_id) {
    const auto router = every_terminal(state, std::move(consoles), std::move(shells));
    auto session = co_await router.find(session_id);
    if (!session) co_return std::unexpected(session_not_found_text(session_id));
    session->scrollback()->clear();
    co_return std::expected<void, std::string>{};
}

Reply disconnect_session(std::shared_ptr<AppState> state, ConsolePtr consoles, LocalPtr shells,
                         std::string session_id) {
    const auto router = every_terminal(state, std::move(consoles), std::move(shells));
    co_return co_await router.disconnect(session_id);
}

}  // namespace

void add_terminal_commands(std::vector<Command>& c) {
    c.push_back(command<Mode::Async>("connect_device", &connect_device, handle, state<AppState>("state"),
                                     arg<std::string>("deviceId")));
    c.push_back(command<Mode::Async>("list_open_sessions", &list_open_sessions, state<AppState>("state")));
    c.push_back(command<Mode::Async>("send_input", &send_input, state<AppState>("state"),
                                     state<console::ConsoleState>("consoles"),
                                     state<local_shell::LocalPtyState>("shells"),
                                     arg<std::string>("sessionId"), arg<std::string>("dataB64")));
    c.push_back(command<Mode::Async>(
        "resize_pty", &resize_pty, state<AppState>("state"), state<console::ConsoleState>("consoles"),
        state<local_shell::LocalPtyState>("shells"), arg<std::string>("sessionId"),
        arg<std::uint16_t>("cols"), arg<std::uint16_t>("rows")));
    c.push_back(command<Mode::Async>("clear_scrollback", &clear_scrollback, state<AppState>("state"),
                                     state<console::ConsoleState>("consoles"),
                                     state<local_shell::LocalPtyState>("shells"),
                                     arg<std::string>("sessionId")));
    c.push_back(command<Mode::Async>("disconnect_session", &disconnect_session, state<AppState>("state"),
                                     state<console::ConsoleState>("consoles"),
                                     state<local_shell::LocalPtyState>("shells"),
                                     arg<std::string>("sessionId")));
}

}  // namespace corvane::app
