#include "app/local_shell/local_shell.hpp"
#include "app/session/output_bridge.hpp"
#include "core/uuid.hpp"

#include <fmt/format.h>

#include <exception>

#include "agent/llm/llm.hpp"
#include "app/local_shell/discovery.hpp"
#include "app/settings/resolvers.hpp"
#include "core/log.hpp"
#include "rt/blocking.hpp"

namespace corvane::app::local_shell {

namespace {

using Session = localpty::Session;

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The setting is read from config.toml on every call: off the runtime's workers.
asio::awaitable<bool> terminal_enabled() {
    co_return co_await rt::spawn_blocking([] { return settings::resolve_terminal_enabled(); });
}

// The terminal hub's output bridge starts here: it turns the session's output
// and closed flag into the tab's events under `id`.
asio::awaitable<rt::Task<void>> start_output_bridge(const AppHandle& app_handle, const Session& session,
                                                    const std::string& id) {
    co_return spawn_output_bridge(co_await asio::this_coro::executor, app_handle,
                                  session.output().subscribe_from_start(), session.output().closed(), id);
}

asio::awaitable<std::expected<std::shared_ptr<Session>, std::string>> open_session(
    localpty::OpenParams params) {
    auto executor = co_await asio::this_coro::executor;
    std::expected<std::unique_ptr<Session>, localpty::LocalPtyError> opened =
        std::unexpected(localpty::LocalPtyError::closed());
    try {
        auto job = [executor, params = std::move(params)]() mutable {
            return Session::open(executor, std::move(params));
        };
        opened = co_await rt::spawn_blocking(std::move(job));
    } catch (...) {
        co_return std::unexpected(exception_text(std::current_exception()));
    }
    if (!opened) co_return std::unexpected(opened.error().message());
    co_return std::shared_ptr<Session>(std::move(*opened));
}

// Closes the session when nothing else holds it; otherwise the last holder's
// release ends the program.
asio::awaitable<bool> close_if_sole(std::shared_ptr<Session> session) {
    if (session.use_count() != 1) co_return false;
    co_await session->close();
    co_return true;
}

}  // namespace

asio::awaitable<Json> list_available_shells() {
    Json out = Json::array();
    if (!co_await terminal_enabled()) co_return out;
    std::vector<ShellInfo> shells;
    try {
        shells = co_await rt::spawn_blocking([] { return discover_shells(); });
    } catch (...) {
        CORVANE_LOG_WARN("app::local_shell", "shell discovery task panicked; reporting empty",
                         field("e", exception_text(std::current_exception())));
        co_return out;
    }
    for (const auto& s : shells) out.push_back(to_json(s));
    co_return out;
}

asio::awaitable<std::expected<Json, std::string>> open_local_shell(AppHandle& app_handle,
                                                                   std::shared_ptr<TerminalTable> terminals,
                                                                   localpty::OpenParams params) {
    if (!co_await terminal_enabled()) co_return std::unexpected(std::string(disabled_text));
    std::string label = params.label;
    localpty::OpenParams kept = params;
    auto open = open_session(std::move(params));
    auto opened = co_await std::move(open);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto session = std::move(*opened);

    std::string id = core::new_uuid_v4();
    auto bridge = co_await start_output_bridge(app_handle, *session, id);
    terminals->insert(id, TerminalEntry{std::move(session), label, std::move(bridge), std::move(kept)});
    Json reply = Json::object();
    reply["session_id"] = id;
    reply["label"] = label;
    co_return reply;
}

asio::awaitable<std::expected<void, std::string>> restart_local_shell(
    AppHandle& app_handle, std::shared_ptr<TerminalTable> terminals, std::string session_id) {
    if (!co_await terminal_enabled()) co_return std::unexpected(std::string(disabled_text));
    std::optional<localpty::OpenParams> params;
    if (auto reopen = terminals->reopen_of(session_id))
        if (auto* open = std::get_if<localpty::OpenParams>(&*reopen)) params = std::move(*open);
    if (!params) co_return std::unexpected(fmt::format("local session {} not found", session_id));

    auto open = open_session(std::move(*params));
    auto opened = co_await std::move(open);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto session = std::move(*opened);
    auto bridge = co_await start_output_bridge(app_handle, *session, session_id);

    auto replaced = terminals->replace(session_id, session, bridge);
    if (!replaced) {
        // The tab was closed while the new program started.
        bridge.abort();
        auto closing = close_if_sole(std::move(session));
        (void)co_await std::move(closing);
        co_return std::unexpected(fmt::format("local session {} was closed", session_id));
    }
    session.reset();
    auto old = std::get<std::shared_ptr<Session>>(std::move(*replaced));
    replaced.reset();
    auto closing = close_if_sole(std::move(old));
    (void)co_await std::move(closing);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> disconnect_local_session(
    std::shared_ptr<TerminalTable> terminals, std::string session_id) {
    auto entry = terminals->remove(session_id, TerminalKind::local_shell);
    if (!entry) co_return std::unexpected(fmt::format("local session {} not found", session_id));
    co_await close_removed(std::move(*entry), session_id);
    co_return std::expected<void, std::string>{};
}

void add_local_shell_commands(std::vector<Command>& commands) {
    commands.push_back(command<Mode::async>("list_available_shells", &list_available_shells));
    commands.push_back(command<Mode::async>("open_local_shell", &open_local_shell, handle,
                                            state<TerminalTable>("terminals"),
                                            arg<localpty::OpenParams>("params")));
    commands.push_back(command<Mode::async>("restart_local_shell", &restart_local_shell, handle,
                                            state<TerminalTable>("terminals"),
                                            arg<std::string>("sessionId")));
    commands.push_back(command<Mode::async>("disconnect_local_session", &disconnect_local_session,
                                            state<TerminalTable>("terminals"),
                                            arg<std::string>("sessionId")));
}

}  // namespace corvane::app::local_shell
