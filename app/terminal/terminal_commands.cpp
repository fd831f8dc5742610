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
#include "core/log.hpp"

namespace corvane::app {

namespace {

using Reply = asio::awaitable<std::expected<void, std::string>>;

std::string not_found(const std::string& id) {
    return fmt::format("session {} not found", id);
}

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

template <class State>
asio::awaitable<bool> holds(State& state, const std::string& id) {
    auto guard = co_await state.mutex.lock();
    co_return state.sessions.contains(id);
}

using console::ConsoleState;
using local_shell::LocalPtyState;
using ConsolePtr = std::shared_ptr<ConsoleState>;
using LocalPtr = std::shared_ptr<LocalPtyState>;

Reply send_input(std::shared_ptr<AppState> state, ConsolePtr consoles, LocalPtr shells,
                 std::string session_id, std::string data_b64) {
    // Decoded before routing: a bad payload is reported whatever the id.
    auto bytes = core::base64_decode_unpadded(data_b64);
    if (!bytes) co_return std::unexpected("invalid base64 input: " + bytes.error());
    if (auto ssh = co_await state->ssh->find_session(session_id)) {
        auto sent = co_await ssh->send_input(std::make_shared<const std::string>(std::move(*bytes)));
        if (!sent) co_return std::unexpected(sent.error().message());
        co_return std::expected<void, std::string>{};
    }
    if (auto console = co_await find_in(*consoles, session_id)) {
        auto sent = co_await console->send_input(std::move(*bytes));
        if (!sent) co_return std::unexpected(sent.error().message());
        co_return std::expected<void, std::string>{};
    }
    if (auto shell = co_await find_in(*shells, session_id)) {
        auto sent = co_await shell->send_input(std::move(*bytes));
        if (!sent) co_return std::unexpected(sent.error().message());
        co_return std::expected<void, std::string>{};
    }
    co_return std::unexpected(not_found(session_id));
}

Reply resize_pty(std::shared_ptr<AppState> state, ConsolePtr consoles, LocalPtr shells,
                 std::string session_id, std::uint16_t cols, std::uint16_t rows) {
    if (auto ssh = co_await state->ssh->find_session(session_id)) {
        auto sent = co_await ssh->resize(cols, rows);
        if (!sent) co_return std::unexpected(sent.error().message());
        co_return std::expected<void, std::string>{};
    }
    // A serial line has no terminal size.
    if (co_await holds(*consoles, session_id)) co_return std::expected<void, std::string>{};
    if (auto shell = co_await find_in(*shells, session_id)) {
        auto sent = co_await shell->resize(cols, rows);
        if (!sent) co_return std::unexpected(sent.error().message());
        co_return std::expected<void, std::string>{};
    }
    co_return std::unexpected(not_found(session_id));
}

Reply clear_scrollback(std::shared_ptr<AppState> state, ConsolePtr consoles, LocalPtr shells,
                       std::string session_id) {
    std::shared_ptr<core::ScrollbackRing> ring;
    if (auto ssh = co_await state->ssh->find_session(session_id))
        ring = ssh->scrollback();
    else if (auto console = co_await find_in(*consoles, session_id))
        ring = console->scrollback();
    else if (auto shell = co_await find_in(*shells, session_id))
        ring = shell->scrollback();
    if (!ring) co_return std::unexpected(not_found(session_id));
    ring->clear();
    co_return std::expected<void, std::string>{};
}

Reply disconnect_session(std::shared_ptr<AppState> state, ConsolePtr consoles, LocalPtr shells,
                         std::string session_id) {
    if (auto entry = co_await state->ssh->remove_session(session_id)) {
        // No closed event for a session the user disconnected.
        entry->bridge.abort();
        if (entry->session.use_count() == 1) {
            co_await entry->session->close();
        } else {
            CORVANE_LOG_WARN(
                "app::terminal",
                "session still had other holders at disconnect; it is cleaned up when they release it",
                field("kind", "ssh"), field("session_id", session_id));
        }
        entry->session.reset();
        entry->connection.reset();
        co_return std::expected<void, std::string>{};
    }
    if (co_await holds(*consoles, session_id))
        co_return co_await console::disconnect_console_session(consoles, session_id);
    if (co_await holds(*shells, session_id))
        co_return co_await local_shell::disconnect_local_session(shells, session_id);
    co_return std::unexpected(not_found(session_id));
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
