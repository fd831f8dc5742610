/*
 * Carries out requests on terminal sessions through the shared terminal table and registers them
 * as named async commands. The handlers here that act on one session take its id, find or remove
 * it in the table, and answer an unknown id with the same not-found text as an error. They take
 * their parameters by value, so the coroutine frame owns them, and shares the table, while the
 * handler is suspended. Listing reads the table without an id and cannot fail.
 */
#include "app/terminal/terminal_commands.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/session/session_log.hpp"
#include "app/session/terminal_table.hpp"
#include "app/ssh/connect_road.hpp"
#include "app/ssh/ssh_state.hpp"
#include "core/base64.hpp"

namespace corvane::app {

namespace {

using Reply = asio::awaitable<std::expected<void, std::string>>;
using Terminals = std::shared_ptr<TerminalTable>;

asio::awaitable<Json> list_open_sessions(Terminals terminals) {
    Json out = Json::array();
    for (const auto& row : terminals->list()) {
        // A session whose carrier holds another type gives null here and is skipped, so the list
        // can be shorter than the table.
        const auto* shell = std::get_if<std::shared_ptr<ssh::session::Session>>(&row.terminal.carrier());
        if (!shell) continue;
        const auto& meta = (*shell)->meta();
        Json wire = Json::object();
        wire["session_id"] = row.id;
        wire["host"] = meta.host;
        wire["port"] = meta.port;
        wire["username"] = meta.username;
        wire["opened_at"] = rfc3339_utc(meta.opened_at);
        out.push_back(std::move(wire));
    }
    co_return out;
}

Reply send_input(Terminals terminals, std::string session_id, std::string data_b64) {
    // Decoded before the lookup: a bad payload is reported whatever the id.
    auto bytes = core::base64_decode_unpadded(data_b64);
    if (!bytes) co_return std::unexpected("invalid base64 input: " + bytes.error());
    auto session = terminals->find(session_id);
    if (!session) co_return std::unexpected(session_not_found_text(session_id));
    // The decoded bytes are moved into the session, so nothing may read them after this call. Its
    // result is the reply, errors included.
    co_return co_await session->send_input(std::move(*bytes));
}

// Both sizes have the same type, so swapping cols and rows would compile. Keep their order the
// same here, in the resize call and in the registration.
Reply resize_pty(Terminals terminals, std::string session_id, std::uint16_t cols, std::uint16_t rows) {
    auto session = terminals->find(session_id);
    if (!session) co_return std::unexpected(session_not_found_text(session_id));
    co_return co_await session->resize(cols, rows);
}

Reply clear_scrollback(Terminals terminals, std::string session_id) {
    auto session = terminals->find(session_id);
    if (!session) co_return std::unexpected(session_not_found_text(session_id));
    // This empties the kept output and leaves the session in the table. Clearing a scrollback that
    // is already empty succeeds as well.
    session->output().scrollback()->clear();
    co_return std::expected<void, std::string>{};
}

// Takes the session out of the table and closes it, without the closed event
// the tab would get for a session that ended by itself.
Reply disconnect_session(Terminals terminals, std::string session_id) {
    // Removal comes before the wait for the close, so a second disconnect that arrives meanwhile
    // gets the not-found error instead of closing the session twice.
    auto entry = terminals->remove(session_id);
    if (!entry) co_return std::unexpected(session_not_found_text(session_id));
    co_await close_removed(std::move(*entry), session_id);
    co_return std::expected<void, std::string>{};
}

}  // namespace

// The entries after the function pointer follow the order of the function's parameters. The arg
// names are the keys callers send, such as sessionId and dataB64, so renaming one breaks its
// callers.
void add_terminal_commands(std::vector<Command>& c) {
    c.push_back(command<Mode::async>("connect_device", &connect_device, handle, state<AppState>("state"),
                                     state<SshState>("ssh"), state<TerminalTable>("terminals"),
                                     arg<std::string>("deviceId")));
    c.push_back(
        command<Mode::async>("list_open_sessions", &list_open_sessions, state<TerminalTable>("terminals")));
    c.push_back(command<Mode::async>("send_input", &send_input, state<TerminalTable>("terminals"),
                                     arg<std::string>("sessionId"), arg<std::string>("dataB64")));
    c.push_back(command<Mode::async>("resize_pty", &resize_pty, state<TerminalTable>("terminals"),
                                     arg<std::string>("sessionId"), arg<std::uint16_t>("cols"),
                                     arg<std::uint16_t>("rows")));
    c.push_back(command<Mode::async>("clear_scrollback", &clear_scrollback, state<TerminalTable>("terminals"),
                                     arg<std::string>("sessionId")));
    c.push_back(command<Mode::async>("disconnect_session", &disconnect_session,
                                     state<TerminalTable>("terminals"), arg<std::string>("sessionId")));
}

}  // namespace corvane::app
