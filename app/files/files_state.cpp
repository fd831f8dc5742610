#include "app/files/files_state.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/try.hpp"
#include "files/stream.hpp"
#include "rt/timeout.hpp"
#include "ssh/shell_channel.hpp"

namespace corvane::app::files {

namespace cf = corvane::files;

namespace {

constexpr auto sftp_start_deadline = std::chrono::seconds(15);

asio::awaitable<void> run_forwarder(AppHandle app, std::string id, cf::EventReceiver events) {
    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return;
        Json payload = Json::object();
        payload["session_id"] = id;
        cf::append_json(payload, *event);
        try {
            app.emit(transfer_update_event, payload);
        } catch (const std::exception& e) {
            CORVANE_LOG_WARN("app::files", "failed to emit files transfer update",
                             field("e", std::string(e.what())));
        }
    }
}

asio::awaitable<void> run_closed_bridge(AppHandle app, std::string event_name, std::string id,
                                        rt::Watch<bool>::Receiver closed) {
    // Either a change or the flag's last holder letting go ends the session.
    if (!closed.borrow_and_update()) (void)co_await closed.changed();
    Json payload = Json::object();
    payload["session_id"] = id;
    payload["reason"] = std::string(closed_reason);
    try {
        app.emit(event_name, payload);
    } catch (const std::exception& e) {
        CORVANE_LOG_WARN("app::files", "failed to emit files closed", field("e", std::string(e.what())));
    }
}

asio::awaitable<void> no_forwarder() {
    co_return;
}

asio::awaitable<std::expected<std::shared_ptr<FilesSession>, std::string>> start_sftp(
    ConnectionPtr connection) {
    auto stream = co_await ssh::SubsystemStream::open(std::move(connection), "sftp");
    if (!stream) co_return std::unexpected(stream.error().message());
    auto session = co_await FilesSession::connect(cf::subsystem_byte_stream(std::move(*stream)));
    if (!session) co_return std::unexpected(session.error().message());
    co_return std::move(*session);
}

}  // namespace

bool FilesState::has_open_work() const {
    auto guard = mutex.try_lock();
    if (!guard) return true;
    for (const auto& [id, entry] : sessions)
        if (entry.session->has_active_transfers()) return true;
    return false;
}

std::shared_ptr<FilesState> install(StateRegistry& states) {
    auto state = std::make_shared<FilesState>();
    states.manage(state);
    if (auto work = states.get<OpenWorkRegistry>()) work->add(state);
    return state;
}

asio::awaitable<std::expected<std::shared_ptr<FilesSession>, std::string>> session_of(FilesState& state,
                                                                                      std::string id) {
    auto guard = co_await state.mutex.lock();
    if (auto it = state.sessions.find(id); it != state.sessions.end()) co_return it->second.session;
    co_return std::unexpected(fmt::format("session {} not found", id));
}

std::pair<rt::Task<void>, rt::Task<void>> spawn_bridges(const asio::any_io_executor& ex, const AppHandle& app,
                                                        const std::string& id, FilesSession& session) {
    rt::Task<void> forwarder;
    if (auto events = session.take_events()) {
        forwarder = rt::spawn(ex, run_forwarder(app, id, std::move(*events)));
    } else {
        CORVANE_LOG_WARN("app::files", "files session had no event receiver", field("session", id));
        forwarder = rt::spawn(ex, no_forwarder());
    }
    auto bridge =
        rt::spawn(ex, run_closed_bridge(app, "files:" + id + ":closed", id, session.closed_receiver()));
    return {std::move(forwarder), std::move(bridge)};
}

asio::awaitable<std::expected<OpenedFilesSession, std::string>> open_sftp_session(
    ConnectContext ctx, std::string device_id, ResolvedConnectParams params) {
    // From here on every failure drops the only share of the connection,
    // which ends it and the jump chain it runs through.
    CO_TRY(auto connection, co_await establish_connection_chain(ctx, device_id, std::move(params)));
    auto start = start_sftp(connection);
    auto started = co_await rt::timeout(sftp_start_deadline, std::move(start));
    if (!started) co_return std::unexpected(std::string(start_timeout_text));
    if (!*started) co_return std::unexpected(std::move(started->error()));
    std::shared_ptr<FilesSession> session = std::move(**started);
    auto home = co_await session->home();
    if (!home) co_return std::unexpected(home.error().message());
    co_return OpenedFilesSession{std::move(session), std::move(connection), std::move(*home)};
}

}  // namespace corvane::app::files
