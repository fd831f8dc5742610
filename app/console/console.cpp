/*
 * Runs serial consoles for the interface: lists cables, opens and closes sessions, sends a break
 * and brings a session back when its cable returns. install starts the hotplug watcher and two
 * tasks fed by it, one passing events to the interface and one calling reconnect_dropped_sessions
 * for each added port. New and reopened sessions take the same path: open_session on the blocking
 * pool, an output bridge under the session's id, then the terminal table, whose stored settings
 * make a later reopening possible.
 */
#include "app/console/console.hpp"
#include "app/session/output_bridge.hpp"
#include "core/uuid.hpp"

#include <exception>

#include "agent/llm/llm.hpp"
#include "console/driver_status.hpp"
#include "core/log.hpp"
#include "rt/blocking.hpp"

namespace corvane::app::console {

namespace cs = corvane::console;

namespace {

using Session = cs::Session;

// Rethrows the stored exception to reach its text, as an exception_ptr cannot be read directly.
// Something thrown that is not a std::exception gets a fixed text.
std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The terminal hub's output bridge starts here: it turns the session's output
// and closed flag into the tab's events under `id`.
asio::awaitable<rt::Task<void>> start_output_bridge(const AppHandle& app_handle, const Session& session,
                                                    const std::string& id) {
    // Subscribing from the start lets the bridge pick up output that came between the opening of
    // the port and this call.
    co_return spawn_output_bridge(co_await asio::this_coro::executor, app_handle,
                                  session.output().subscribe_from_start(), session.output().closed(), id);
}

// Opens the port on the blocking pool; a job that throws is reported as the
// runtime's description of it.
asio::awaitable<std::expected<std::shared_ptr<Session>, std::string>> open_session(cs::ConnectParams params) {
    auto executor = co_await asio::this_coro::executor;
    // The type needs a value before the try block; this placeholder is overwritten by the job's
    // result, and a throw leaves the function before it is read.
    std::expected<std::unique_ptr<Session>, cs::ConsoleError> opened =
        std::unexpected(cs::ConsoleError::other(""));
    try {
        // The job owns the settings and a copy of the executor, so nothing in it refers back to
        // this coroutine's locals while it runs on another thread.
        auto job = [executor, params = std::move(params)]() mutable {
            return Session::open(executor, std::move(params));
        };
        opened = co_await rt::spawn_blocking(std::move(job));
    } catch (...) {
        co_return std::unexpected("console open task panicked: " + exception_text(std::current_exception()));
    }
    if (!opened) co_return std::unexpected(opened.error().message());
    // Shared from here on, because the terminal table and the commands working on the session hold
    // it at the same time.
    co_return std::shared_ptr<Session>(std::move(*opened));
}

asio::awaitable<void> run_plug_forwarder(AppHandle app_handle, rt::Broadcast<cs::HotplugEvent>::Receiver rx) {
    for (;;) {
        auto ev = co_await rx.recv();
        if (ev) {
            app_handle.emit(plug_event, cs::to_json(*ev));
        } else if (ev.error().kind() == rt::ChannelErrorKind::lagged) {
            // Falling behind costs the skipped events but not the subscription, so the loop goes
            // on; another channel error ends the task.
            CORVANE_LOG_WARN("app::console", "console:plug subscriber lagged",
                             field("skipped", ev.error().skipped()));
        } else {
            co_return;
        }
    }
}

// Holds the watcher: it stops only once the runtime has ended this task.
// Stopped earlier, its poller's last word would wake the tasks that follow it
// while the runtime shuts down.
asio::awaitable<void> run_reopener(AppHandle app_handle,
                                   [[maybe_unused]] std::shared_ptr<const ConsoleState> watcher,
                                   std::shared_ptr<TerminalTable> terminals,
                                   rt::Broadcast<cs::HotplugEvent>::Receiver rx) {
    for (;;) {
        auto ev = co_await rx.recv();
        if (!ev) {
            // A lost "added" is not acted on; the next one for that port is.
            if (ev.error().kind() == rt::ChannelErrorKind::lagged) continue;
            co_return;
        }
        // Removals need no action here: a console whose port is gone is recognised later by its
        // closed output.
        if (ev->kind == cs::HotplugEvent::Kind::added) {
            // Waited for before the next event is read, so two reopenings started by this task
            // never overlap.
            auto reopen = reconnect_dropped_sessions(app_handle, terminals, ev->port.port_path);
            co_await std::move(reopen);
        }
    }
}

}  // namespace

std::expected<ConsoleConnectArgs, std::string> ConsoleConnectArgs::read_json(const JsonInput& v) {
    auto params = cs::ConnectParams::read_json(v, kind_name);
    if (!params) return std::unexpected(std::move(params.error()));
    return ConsoleConnectArgs{std::move(*params)};
}

// The order matters: both receivers exist before the tasks that read them start, and the reopener
// gets its own hold on the state so the watcher outlives the caller's pointer.
std::shared_ptr<ConsoleState> install(StateRegistry& states, rt::Runtime& runtime,
                                      const AppHandle& app_handle, std::shared_ptr<TerminalTable> terminals,
                                      cs::HotplugOptions options) {
    auto state = std::make_shared<ConsoleState>(cs::start(std::move(options)));
    // Both subscriptions are taken before anything can be published to them.
    auto plug_rx = state->hotplug.subscribe();
    auto reopen_rx = state->hotplug.subscribe();
    // Detached: both live as long as the application.
    rt::spawn(runtime.executor(), run_plug_forwarder(app_handle, std::move(plug_rx)));
    rt::spawn(runtime.executor(),
              run_reopener(app_handle, state, std::move(terminals), std::move(reopen_rx)));
    states.manage(state);
    return state;
}

// Works in two passes: first it collects the ids and settings of the closed consoles on this port,
// then it opens them one by one. The second pass waits on slow work during which the table may
// change, so it uses its own copies and lets replace tell whether the id is still there.
asio::awaitable<void> reconnect_dropped_sessions(AppHandle app_handle,
                                                 std::shared_ptr<TerminalTable> terminals,
                                                 std::string port_path) {
    std::vector<std::pair<std::string, cs::ConnectParams>> reopen;
    for (const auto& row : terminals->list()) {
        // A console that still has an open output is left alone, so an "added" event for a port in
        // use does not disturb it.
        if (row.terminal.kind() != TerminalKind::console || !row.terminal.output().is_closed()) continue;
        auto params = terminals->reopen_of(row.id);
        if (!params) continue;
        auto* line = std::get_if<cs::ConnectParams>(&*params);
        // The path must be equal to the one used at connect time; a cable that comes back under
        // another path is not matched.
        if (line && line->port_path == port_path) reopen.emplace_back(row.id, std::move(*line));
    }
    for (auto& [id, params] : reopen) {
        auto open = open_session(std::move(params));
        auto opened = co_await std::move(open);
        // The closed session stays in the table, so the next "added" event for the port tries
        // again. The other consoles in the list still get their turn.
        if (!opened) {
            CORVANE_LOG_WARN("app::console", "console auto-reconnect: re-open failed", field("session", id));
            continue;
        }
        auto session = std::move(*opened);
        auto bridge = co_await start_output_bridge(app_handle, *session, id);
        // The table's hold on the old session goes here; its tasks end when
        // its last holder lets go.
        if (!terminals->replace(id, session, bridge)) {
            // Disconnected while the port was being opened.
            bridge.abort();
            co_await session->close();
            continue;
        }
        // Sent only after the replacement, so that a command the interface sends in answer already
        // finds the new session.
        app_handle.emit(reconnected_event, Json(id));
        CORVANE_LOG_INFO("app::console", "console session auto-reconnected", field("session", id));
    }
}

Json list_console_cables(const std::shared_ptr<ConsoleState>& state) {
    Json out = Json::array();
    for (const auto& port : state->hotplug.current()) out.push_back(cs::to_json(port));
    return out;
}

// Asked on the blocking pool. A failure is logged and answered with an empty status, so the
// interface gets a reply of the same form either way.
asio::awaitable<Json> list_console_driver_status() {
    cs::DriverStatus status;
    try {
        status = co_await rt::spawn_blocking([] { return cs::driver_status::status(); });
    } catch (...) {
        CORVANE_LOG_WARN("app::console", "driver-status task panicked; reporting empty",
                         field("e", exception_text(std::current_exception())));
        status = {};
    }
    co_return cs::to_json(status);
}

asio::awaitable<std::expected<Json, std::string>> connect_console_cable(
    AppHandle& app_handle, std::shared_ptr<ConsoleState> state, std::shared_ptr<TerminalTable> terminals,
    ConsoleConnectArgs args) {
    const std::string port_path = args.params.port_path;
    // The path serves as label when the watcher does not list the port, for example when it was
    // unplugged just before; opening is still tried and gives the real error.
    std::string label = port_path;
    for (const auto& port : state->hotplug.current())
        if (port.port_path == port_path) {
            label = port.sidebar_label();
            break;
        }

    // Passes a copy, because the original settings go into the table below for use by a later
    // reopening.
    auto open = open_session(args.params);
    auto opened = co_await std::move(open);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto session = std::move(*opened);

    // The id is made before the bridge, which names its events after it. Nothing is added to the
    // table if opening failed, so an error leaves no entry behind.
    std::string id = core::new_uuid_v4();
    auto bridge = co_await start_output_bridge(app_handle, *session, id);
    terminals->insert(id,
                      TerminalEntry{std::move(session), label, std::move(bridge), std::move(args.params)});
    Json reply = Json::object();
    reply["session_id"] = id;
    reply["label"] = label;
    co_return reply;
}

asio::awaitable<std::expected<void, std::string>> console_send_break(std::shared_ptr<TerminalTable> terminals,
                                                                     std::string session_id) {
    // The kind is part of the search, so the id of another kind of terminal is answered with "not
    // found" and the std::get below finds a console session.
    auto found = terminals->find(session_id, TerminalKind::console);
    if (!found) co_return std::unexpected(fmt::format("console session {} not found", session_id));
    auto session = std::get<std::shared_ptr<Session>>(found->carrier());
    auto sent = co_await session->send_break();
    if (!sent) co_return std::unexpected(sent.error().message());
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> disconnect_console_session(
    std::shared_ptr<TerminalTable> terminals, std::string session_id) {
    // Taken out of the table before the close is awaited, so a reopening that is under way finds
    // the id gone and drops its new session.
    auto entry = terminals->remove(session_id, TerminalKind::console);
    if (!entry) co_return std::unexpected(fmt::format("console session {} not found", session_id));
    co_await close_removed(std::move(*entry), session_id);
    co_return std::expected<void, std::string>{};
}

// The names in arg<> are the keys of the call's arguments, so "sessionId" stands here while the
// C++ parameter is session_id.
void add_console_commands(std::vector<Command>& commands) {
    commands.push_back(
        command<Mode::sync>("list_console_cables", &list_console_cables, state<ConsoleState>("state")));
    commands.push_back(command<Mode::async>("list_console_driver_status", &list_console_driver_status));
    commands.push_back(command<Mode::async>("connect_console_cable", &connect_console_cable, handle,
                                            state<ConsoleState>("state"), state<TerminalTable>("terminals"),
                                            arg<ConsoleConnectArgs>("args")));
    commands.push_back(command<Mode::async>("console_send_break", &console_send_break,
                                            state<TerminalTable>("terminals"),
                                            arg<std::string>("sessionId")));
    commands.push_back(command<Mode::async>("disconnect_console_session", &disconnect_console_session,
                                            state<TerminalTable>("terminals"),
                                            arg<std::string>("sessionId")));
}

}  // namespace corvane::app::console
