// The session log commands and the writer task of one running log.

#include <cstddef>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "app/ipc/record_args.hpp"
#include "app/session/output_bridge.hpp"
#include "app/session/session_log.hpp"
#include "app/session/terminal_table.hpp"
#include "app/terminal/session_log_commands.hpp"
#include "core/log.hpp"
#include "rt/blocking.hpp"
#include "rt/timeout.hpp"

namespace corvane::app {

namespace {

using asio::experimental::awaitable_operators::operator||;
namespace rec = core::inventory::records;

// How long a stop waits for the writer to write out what it holds.
constexpr auto stop_drain_limit = std::chrono::seconds(5);
// Chunks that are already waiting are written together up to about this size.
constexpr std::size_t max_write_bytes = 256 * 1024;

Json info_json(const std::string& session_id, const std::string& path) {
    Json info = Json::object();
    info["session_id"] = session_id;
    info["path"] = path;
    return info;
}

struct Writer {
    Writer(AppHandle handle, bool timestamped) : app(std::move(handle)), formatter(timestamped) {}

    AppHandle app;
    std::shared_ptr<SessionLogState> state;
    std::string session_id;
    std::uint64_t serial = 0;
    OutputReceiver output;
    rt::Oneshot<bool>::Receiver stop;
    std::shared_ptr<core::UniqueFd> file;
    LogFormatter formatter;

    // The file is written on the blocking pool, never on a runtime worker.
    asio::awaitable<std::expected<void, std::string>> write(std::string bytes) {
        if (bytes.empty()) co_return std::expected<void, std::string>{};
        auto job = [fd = file, bytes = std::move(bytes)] { return write_all(fd->get(), bytes); };
        co_return co_await rt::spawn_blocking(std::move(job));
    }

    // Ends the log: what is held goes out (the unfinished line included).
    asio::awaitable<void> finish() {
        if (auto done = co_await write(formatter.finish()); !done)
            co_await write(LogFormatter::write_error_notice(done.error()));
    }

    // The writer ended by itself: its entry goes, unless a stop already took
    // it (and a newer log of the session may stand there now).
    asio::awaitable<void> remove_own_entry() {
        bool removed = false;
        {
            auto guard = co_await state->mutex.lock();
            auto it = state->logs.find(session_id);
            if (it != state->logs.end() && it->second.serial == serial) {
                state->logs.erase(it);
                removed = true;
            }
        }
        if (removed) app.emit(session_log_changed_event, Json(session_id));
    }

    // Formats the chunks already waiting after `first`, up to about one
    // write's worth, so a burst costs few trips to the blocking pool.
    std::string take_ready(const OutputChunk& first) {
        std::string out = formatter.push(*first);
        while (out.size() < max_write_bytes) {
            auto next = output.try_recv();
            if (!next) {
                if (next.error().kind() == rt::ChannelErrorKind::lagged)
                    out += LogFormatter::dropped_notice(next.error().skipped());
                else
                    break;
                continue;
            }
            out += formatter.push(**next);
        }
        return out;
    }

    // Output the session published before the stop, which the tab may already
    // show, belongs in the log too.
    asio::awaitable<void> finish_after_drain() {
        for (;;) {
            auto next = output.try_recv();
            if (!next) break;
            if (auto done = co_await write(take_ready(*next)); !done) {
                co_await write(LogFormatter::write_error_notice(done.error()));
                co_return;
            }
        }
        co_await finish();
    }

    asio::awaitable<void> run() {
        for (;;) {
            auto woke = co_await (output.recv() || stop.recv());
            if (woke.index() == 1) {
                // Stopped by the user: the entry is already gone, no event.
                co_await finish_after_drain();
                co_return;
            }
            auto& chunk = std::get<0>(woke);
            if (chunk) {
                if (auto done = co_await write(take_ready(*chunk)); !done) {
                    co_await write(LogFormatter::write_error_notice(done.error()));
                    break;
                }
            } else if (chunk.error().kind() == rt::ChannelErrorKind::lagged) {
                co_await write(LogFormatter::dropped_notice(chunk.error().skipped()));
            } else {
                // The session's output has ended.
                co_await finish();
                break;
            }
        }
        co_await remove_own_entry();
    }
};

asio::awaitable<std::expected<Json, std::string>> start_session_log(AppHandle& app,
                                                                    std::shared_ptr<SessionLogState> logs,
                                                                    std::shared_ptr<TerminalTable> terminals,
                                                                    StartLogArgs args) {
    // Held to the end, so two starts for one session cannot both succeed.
    auto guard = co_await logs->mutex.lock();
    if (logs->logs.contains(args.session_id))
        co_return std::unexpected(fmt::format("session {} is already being logged", args.session_id));
    auto session = terminals->find(args.session_id);
    if (!session) co_return std::unexpected(session_not_found_text(args.session_id));
    auto output = session->output().subscribe();
    // Paced like the tab's receiver: the session's reader waits for the log
    // rather than a burst being dropped from it.
    output.pace(output_pace_chunks);

    const std::filesystem::path destination = args.destination;
    auto open = [destination] { return open_log_file(destination); };
    auto opened = co_await rt::spawn_blocking(std::move(open));
    if (!opened) co_return std::unexpected(std::move(opened.error()));

    auto stop = rt::Oneshot<bool>::channel();
    auto writer = std::make_shared<Writer>(app, args.timestamped);
    writer->state = logs;
    writer->session_id = args.session_id;
    writer->serial = ++logs->next_serial;
    writer->output = std::move(output);
    writer->stop = std::move(stop.second);
    writer->file = std::make_shared<core::UniqueFd>(std::move(*opened));
    const auto executor = co_await asio::this_coro::executor;
    auto task = rt::spawn(executor, [writer]() -> asio::awaitable<void> { co_await writer->run(); });
    LogHandle entry;
    entry.path = args.destination;
    entry.writer = std::move(task);
    entry.stop = std::move(stop.first);
    entry.serial = writer->serial;
    logs->logs.insert_or_assign(args.session_id, std::move(entry));
    co_return info_json(args.session_id, args.destination);
}

asio::awaitable<std::expected<void, std::string>> stop_session_log(std::shared_ptr<SessionLogState> logs,
                                                                   std::string session_id) {
    std::optional<LogHandle> handle;
    {
        auto guard = co_await logs->mutex.lock();
        auto it = logs->logs.find(session_id);
        if (it == logs->logs.end()) co_return std::expected<void, std::string>{};
        handle = std::move(it->second);
        logs->logs.erase(it);
    }
    // The writer writes out the unfinished line before it ends; the reply
    // comes once the file holds everything.
    (void)handle->stop.send(true);
    auto joined = co_await rt::timeout(stop_drain_limit, handle->writer.join());
    if (!joined) {
        CORVANE_LOG_WARN("app::terminal::session_log", "session log writer did not finish; aborting",
                         field("session_id", session_id));
        handle->writer.abort();
    }
    co_return std::expected<void, std::string>{};
}

asio::awaitable<Json> list_session_logs(std::shared_ptr<SessionLogState> logs) {
    Json out = Json::array();
    auto guard = co_await logs->mutex.lock();
    for (const auto& [id, handle] : logs->logs) out.push_back(info_json(id, handle.path));
    co_return out;
}

}  // namespace

std::expected<StartLogArgs, std::string> StartLogArgs::read_json(const JsonInput& value) {
    using rec::Reader;
    using rec::ValueRef;
    static constexpr std::array<rec::Field<StartLogArgs>, 3> fields{{
        {true, false,
         [](Reader& r, ValueRef v, StartLogArgs& a) { return rec::read_string(r, v, a.session_id); }},
        {true, false,
         [](Reader& r, ValueRef v, StartLogArgs& a) { return rec::read_string(r, v, a.destination); }},
        {false, true,
         [](Reader& r, ValueRef v, StartLogArgs& a) { return rec::read_bool(r, v, a.timestamped); }},
    }};
    static constexpr std::array<std::string_view, 3> names{"session_id", "destination", "timestamped"};
    return record_args::read(value, fields, names, "struct StartLogArgs",
                             "struct StartLogArgs with 3 elements");
}

void add_session_log_commands(std::vector<Command>& c) {
    c.push_back(command<Mode::async>("start_session_log", &start_session_log, handle,
                                     state<SessionLogState>("logs"), state<TerminalTable>("terminals"),
                                     arg<StartLogArgs>("args")));
    c.push_back(command<Mode::async>("stop_session_log", &stop_session_log, state<SessionLogState>("logs"),
                                     arg<std::string>("sessionId")));
    c.push_back(
        command<Mode::async>("list_session_logs", &list_session_logs, state<SessionLogState>("logs")));
}

}  // namespace corvane::app
