/*
 * Carries out the interface's files commands: opening, reconnecting and closing SFTP sessions,
 * working on remote and local folders, and queueing transfers. add_files_commands ties each
 * handler to its command name and arguments, and the read_json functions decode the record
 * arguments. Open sessions live in FilesState::sessions, keyed by id; handlers hold its mutex for
 * table access and release it before they wait on the network. Connect and reconnect do their main
 * work in a task of their own, so the table is still updated when the caller has gone. Apart from
 * files_disconnect, each handler first checks that files are enabled in the settings.
 */
#include <array>
#include <chrono>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "app/app_state.hpp"
#include "app/files/files_state.hpp"
#include "app/ipc/record_args.hpp"
#include "app/settings/resolvers.hpp"
#include "app/ssh/lookup.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "files/localfs.hpp"
#include "files/transfer.hpp"

namespace corvane::app::files {

namespace cf = corvane::files;

namespace {

namespace rec = record_args::rec;
using rec::Reader;
using rec::Status;
using rec::ValueRef;

// Passed to localfs::list_dir as its cap; the remote listing is given no such number.
constexpr std::size_t local_list_cap = 20000;

// A unit enum: its name as a string, or a one-key map of the name to null.
template <class E, std::size_t N>
Status read_unit_enum(Reader& r, ValueRef v, E& out, const std::array<std::string_view, N>& names,
                      std::string_view expecting) {
    std::string tag;
    if (v.kind() == ValueRef::Kind::string) {
        tag = v.string();
    } else if (v.kind() == ValueRef::Kind::table) {
        // tag and unit keep the last entry seen, so they can be relied on only when there is
        // exactly one. The count makes an empty map and a map with two or more keys fail below.
        std::size_t keys = 0;
        bool unit = false;
        (void)v.for_each_entry([&](std::string_view key, const rec::KeyPosition&, ValueRef value) -> Status {
            ++keys;
            tag = std::string(key);
            unit = value.kind() == ValueRef::Kind::null;
            return {};
        });
        if (keys != 1 || !unit) return r.invalid_type(v, expecting);
    } else {
        return r.invalid_type(v, expecting);
    }
    // The match is exact, including case, so "Upload" is reported as an unknown variant. out is
    // written only on a match.
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == tag) {
            out = static_cast<E>(i);
            return {};
        }
    return std::unexpected(r.at(v, rec::unknown_variant_text(tag, names)));
}

// read_unit_enum casts a name's position to the enum, so the order here must follow the
// enumerators: "download" sits at index 1 and becomes the Direction with value 1. The same holds
// for policy_names.
constexpr std::array<std::string_view, 2> direction_names{"upload", "download"};
constexpr std::array<std::string_view, 2> policy_names{"overwrite", "skip"};

Status read_direction(Reader& r, ValueRef v, cf::Direction& out) {
    return read_unit_enum(r, v, out, direction_names, "enum Direction");
}

Status read_policy(Reader& r, ValueRef v, cf::OverwritePolicy& out) {
    return read_unit_enum(r, v, out, policy_names, "enum OverwritePolicy");
}

// The map form pairs these entries with item_names by index, and the sequence form takes them by
// position. A field that is added or moved has to change in both arrays alike.
constexpr std::array<rec::Field<cf::TransferItem>, 2> item_fields{{
    {true, false,
     [](Reader& r, ValueRef v, cf::TransferItem& i) { return rec::read_string(r, v, i.source_path); }},
    {true, false,
     [](Reader& r, ValueRef v, cf::TransferItem& i) { return rec::read_string(r, v, i.dest_dir); }},
}};
constexpr std::array<std::string_view, 2> item_names{"source_path", "dest_dir"};

// Takes each item as a map, where unknown keys are skipped, or as a sequence in field order:
// ["/a/x", "/b"] gives source_path /a/x and dest_dir /b. The first bad element ends the read with
// its error, and items appended before it stay in out.
Status read_items(Reader& r, ValueRef v, std::vector<cf::TransferItem>& out) {
    if (v.kind() != ValueRef::Kind::array) return r.invalid_type(v, "a sequence");
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto scope = r.index(i);
        const ValueRef element = v.at(i);
        cf::TransferItem item;
        Status s;
        if (element.kind() == ValueRef::Kind::table)
            s = rec::read_map_fields(r, element, item, item_fields, item_names, rec::UnknownKeys::skip);
        else if (element.kind() == ValueRef::Kind::array)
            s = rec::read_seq_fields(r, element, item, item_fields, "struct TransferItem with 2 elements");
        else
            s = r.invalid_type(element, "struct TransferItem");
        if (!s) return s;
        out.push_back(std::move(item));
    }
    return {};
}

// Shared by reconnect and disconnect, so both answer an unknown id with the same text.
std::string no_session_text(const std::string& id) {
    return fmt::format("session {} not found", id);
}

}  // namespace

// Record argument of files_enqueue. In read_json, fields and names run in parallel, so a new
// member needs an entry at the same index in both arrays, and the array sizes and the count in the
// "with 4 elements" text have to grow with it.
struct FilesEnqueueArgs {
    static constexpr std::string_view kind_name = "FilesEnqueueArgs";
    std::string session_id;
    cf::Direction direction = cf::Direction::upload;
    std::vector<cf::TransferItem> items;
    cf::OverwritePolicy policy = cf::OverwritePolicy::overwrite;

    static std::expected<FilesEnqueueArgs, std::string> read_json(const JsonInput& value) {
        using A = FilesEnqueueArgs;
        static constexpr std::array<rec::Field<A>, 4> fields{{
            {true, false, [](Reader& r, ValueRef v, A& a) { return rec::read_string(r, v, a.session_id); }},
            {true, false, [](Reader& r, ValueRef v, A& a) { return read_direction(r, v, a.direction); }},
            {true, false, [](Reader& r, ValueRef v, A& a) { return read_items(r, v, a.items); }},
            {true, false, [](Reader& r, ValueRef v, A& a) { return read_policy(r, v, a.policy); }},
        }};
        static constexpr std::array<std::string_view, 4> names{"session_id", "direction", "items", "policy"};
        return record_args::read(value, fields, names, "struct FilesEnqueueArgs",
                                 "struct FilesEnqueueArgs with 4 elements");
    }
};

// Record argument of files_check_conflicts. It is the enqueue record without the policy, which the
// conflict check does not take; its arrays follow the same parallel order.
struct FilesConflictArgs {
    static constexpr std::string_view kind_name = "FilesConflictArgs";
    std::string session_id;
    cf::Direction direction = cf::Direction::upload;
    std::vector<cf::TransferItem> items;

    static std::expected<FilesConflictArgs, std::string> read_json(const JsonInput& value) {
        using A = FilesConflictArgs;
        static constexpr std::array<rec::Field<A>, 3> fields{{
            {true, false, [](Reader& r, ValueRef v, A& a) { return rec::read_string(r, v, a.session_id); }},
            {true, false, [](Reader& r, ValueRef v, A& a) { return read_direction(r, v, a.direction); }},
            {true, false, [](Reader& r, ValueRef v, A& a) { return read_items(r, v, a.items); }},
        }};
        static constexpr std::array<std::string_view, 3> names{"session_id", "direction", "items"};
        return record_args::read(value, fields, names, "struct FilesConflictArgs",
                                 "struct FilesConflictArgs with 3 elements");
    }
};

namespace {

using Result = std::expected<Json, std::string>;
using Done = std::expected<void, std::string>;
// A listing writes its own reply text: a large folder skips the tree.
using Listed = std::expected<cf::DirListing, std::string>;

// Returning the bare unexpected lets one helper serve handlers of the Result, Done and Listed
// kinds, since it converts to each of them.
std::unexpected<std::string> disabled() {
    return std::unexpected(std::string(disabled_text));
}

// ---- sessions ----

asio::awaitable<Result> do_files_connect_inner(ConnectContext ctx, ResolvedConnectParams params,
                                               std::string device_id, std::shared_ptr<FilesState> state) {
    // Made before the bridges start because they are given the id. The same value then becomes the
    // table key and the session_id of the reply, which later commands send back.
    const std::string id = core::new_uuid_v4();
    // A failed connect leaves here with its error text, before a bridge has been spawned or an
    // entry added.
    CO_TRY(auto opened, co_await open_sftp_session(ctx, device_id, std::move(params)));
    const auto executor = co_await asio::this_coro::executor;
    auto [forwarder, bridge] = spawn_bridges(executor, ctx.app, id, *opened.session);
    // The entry takes over both bridge handles along with the session and its connection, so
    // whoever moves the entry out of the table later gets everything needed to shut it down.
    FilesSessionEntry entry{opened.session, device_id, opened.connection, std::move(forwarder),
                            std::move(bridge)};
    {
        // Locked only now that the slow connect is over, so commands on other sessions were not
        // held up by it.
        auto guard = co_await state->mutex.lock();
        state->sessions.emplace(id, std::move(entry));
    }
    CORVANE_LOG_INFO("app::files", "files session opened", field("session", id), field("device", device_id));
    Json reply = Json::object();
    reply["session_id"] = id;
    reply["label"] = device_id;
    reply["home"] = opened.home;
    co_return reply;
}

// Why a session is being closed. It selects the warning shut_down writes when the session still
// has other holders; thrown_away writes none.
enum class ClosedBy : std::uint8_t { reconnect, disconnect, thrown_away };

// Closes a session that is no longer in the table, or leaves it to its last
// holder when others still use it.
asio::awaitable<void> shut_down(std::shared_ptr<FilesSession> session, const std::string& id, ClosedBy by) {
    // Callers have to move their pointer in: a copy left behind would bring the count to 2 or more
    // and the close would be skipped. Other holders are normal for a short time, for example while
    // files_cancel works on its copied list.
    if (session.use_count() == 1) {
        co_await session->close();
    } else if (by == ClosedBy::reconnect) {
        CORVANE_LOG_WARN("app::files",
                         "previous files session had outstanding references at reconnect; relying on Drop to "
                         "clean up",
                         field("session", id));
    } else if (by == ClosedBy::disconnect) {
        CORVANE_LOG_WARN(
            "app::files",
            "files session had outstanding references at disconnect; relying on Drop to clean up",
            field("session", id));
    }
}

asio::awaitable<Result> do_files_reconnect_inner(ConnectContext ctx, ResolvedConnectParams params,
                                                 std::string device_id, std::string id,
                                                 std::shared_ptr<FilesState> state) {
    // The new session is opened in full before the old one is touched, so a failed reconnect
    // leaves the existing entry as it was.
    CO_TRY(auto opened, co_await open_sftp_session(ctx, device_id, std::move(params)));
    const auto executor = co_await asio::this_coro::executor;
    auto [forwarder, bridge] = spawn_bridges(executor, ctx.app, id, *opened.session);
    std::optional<FilesSessionEntry> old;
    {
        auto guard = co_await state->mutex.lock();
        // Looked up again although files_reconnect has already found the id, because a disconnect
        // may have removed the entry while the connect was running.
        if (auto it = state->sessions.find(id); it != state->sessions.end()) {
            // Stopped before the old session is cancelled, so that its end is not announced as a
            // lost connection under an id that now belongs to the new session.
            it->second.closed_bridge.abort();
            old.emplace(std::move(it->second));
            // Assigning in place keeps the id valid for the interface. The device id is read from
            // old because the table entry has just been moved from.
            it->second = FilesSessionEntry{opened.session, old->device_id, opened.connection,
                                           std::move(forwarder), std::move(bridge)};
            // Still under the lock: by the time another command can reach the new entry, the old
            // session's work has been told to stop.
            old->session->cancel_all();
        }
    }
    // The entry vanished during the connect, so the new session has no owner and is discarded.
    // forwarder and bridge are still valid here, since they are moved from only in the branch that
    // found the entry. The bridge is aborted first so the close is not reported as a loss, and the
    // forwarder goes last, after the close.
    if (!old) {
        bridge.abort();
        co_await shut_down(std::move(opened.session), id, ClosedBy::thrown_away);
        forwarder.abort();
        co_return std::unexpected(fmt::format("session {} was closed", id));
    }
    // Done outside the lock, because closing may wait and would otherwise block each command that
    // needs the table.
    co_await shut_down(std::move(old->session), id, ClosedBy::reconnect);
    // Let go only after the old session has been shut down, so the connection is still held while
    // close runs.
    old->connection.reset();
    CORVANE_LOG_INFO("app::files", "files session reconnected", field("session", id),
                     field("device", device_id));
    // Only home is sent back: the id has not changed and the caller already has it.
    Json reply = Json::object();
    reply["home"] = opened.home;
    co_return reply;
}

// The work runs as a task of its own: it finishes, and registers what it
// opened, even when nobody waits for the reply any more.
asio::awaitable<Result> run_detached(asio::awaitable<Result> work, std::string_view panicked) {
    const auto executor = co_await asio::this_coro::executor;
    auto task = rt::spawn(executor, std::move(work));
    // Two layers of result come back. The outer one fails when the task itself broke off, which is
    // answered with the panicked text; the inner one is the command's own reply or error and is
    // passed on unchanged.
    auto result = co_await task.join();
    if (!result) co_return std::unexpected(std::string(panicked));
    co_return std::move(*result);
}

// The settings check and the parameter lookup come before the task is started, so a switched-off
// feature or a failed lookup is answered without opening a connection.
asio::awaitable<Result> files_connect(AppHandle& app, std::shared_ptr<AppState> app_state,
                                      std::shared_ptr<SshState> ssh, std::shared_ptr<FilesState> state,
                                      std::string device_id) {
    if (!settings::resolve_files_enabled()) co_return disabled();
    ConnectContext ctx{app, app_state->secret_registry, std::move(ssh), app_state->inventory};
    CO_TRY(auto params, co_await lookup_connect_params(*app_state->inventory, device_id));
    // The coroutine takes its parameters by value, so they are moved into its own frame and do not
    // depend on the locals of this handler.
    auto work =
        do_files_connect_inner(std::move(ctx), std::move(params), std::move(device_id), std::move(state));
    co_return co_await run_detached(std::move(work), "files connect task panicked");
}

asio::awaitable<Result> files_reconnect(AppHandle& app, std::shared_ptr<AppState> app_state,
                                        std::shared_ptr<SshState> ssh, std::shared_ptr<FilesState> state,
                                        std::string id) {
    if (!settings::resolve_files_enabled()) co_return disabled();
    std::string device_id;
    {
        auto guard = co_await state->mutex.lock();
        auto it = state->sessions.find(id);
        if (it == state->sessions.end()) co_return std::unexpected(no_session_text(id));
        // Copied out under the lock so that the lookup and the connect can run without it. An
        // unknown id fails here, before the cost of a connection.
        device_id = it->second.device_id;
    }
    ConnectContext ctx{app, app_state->secret_registry, std::move(ssh), app_state->inventory};
    CO_TRY(auto params, co_await lookup_connect_params(*app_state->inventory, device_id));
    auto work = do_files_reconnect_inner(std::move(ctx), std::move(params), std::move(device_id),
                                         std::move(id), std::move(state));
    co_return co_await run_detached(std::move(work), "files reconnect task panicked");
}

// Moves the entry out of the table before closing, so later commands no longer find the session
// and a second disconnect with the same id gets the not-found text. There is no settings check, so
// sessions opened earlier can still be closed after files have been switched off.
asio::awaitable<Done> files_disconnect(std::shared_ptr<FilesState> state, std::string id) {
    std::optional<FilesSessionEntry> entry;
    {
        auto guard = co_await state->mutex.lock();
        if (auto it = state->sessions.find(id); it != state->sessions.end()) {
            entry.emplace(std::move(it->second));
            state->sessions.erase(it);
        }
    }
    if (!entry) co_return std::unexpected(no_session_text(id));
    // A close the user asked for is no lost connection.
    entry->closed_bridge.abort();
    // Comes before shut_down so that running work is told to stop even when other holders keep the
    // close from being called. The connection and the forwarder stay in entry until the function
    // ends, and so outlast the close.
    entry->session->cancel_all();
    co_await shut_down(std::move(entry->session), id, ClosedBy::disconnect);
    CORVANE_LOG_INFO("app::files", "files session closed", field("session", id));
    co_return Done{};
}

// ---- remote pane ----

asio::awaitable<Listed> files_list_dir(std::shared_ptr<FilesState> state, std::string id, std::string path) {
    if (!settings::resolve_files_enabled()) co_return disabled();
    CO_TRY(auto session, co_await session_of(*state, id));
    // A disconnect cancels the session's token, so a listing that a server
    // keeps alive ends with the session.
    auto listed = co_await session->remote()->list_dir(std::move(path), session->shutdown_token());
    // The token belongs to the session, so a cancelled listing means the session is going away,
    // and the user is told that it was closed rather than that something was cancelled.
    if (!listed && listed.error().kind() == cf::FilesError::Kind::cancelled)
        co_return std::unexpected(cf::FilesError::closed().message());
    if (!listed) co_return std::unexpected(listed.error().message());
    co_return std::move(*listed);
}

// The remote mkdir, rename and delete handlers share one pattern: settings check, session lookup,
// one call on the remote, and the message text of its error. Unlike files_list_dir they pass no
// shutdown token.
asio::awaitable<Done> files_mkdir(std::shared_ptr<FilesState> state, std::string id, std::string path) {
    if (!settings::resolve_files_enabled()) co_return disabled();
    CO_TRY(auto session, co_await session_of(*state, id));
    auto made = co_await session->remote()->mkdir(std::move(path));
    if (!made) co_return std::unexpected(made.error().message());
    co_return Done{};
}

// There is one session id for both paths, so a rename stays within a single remote.
asio::awaitable<Done> files_rename(std::shared_ptr<FilesState> state, std::string id, std::string from,
                                   std::string to) {
    if (!settings::resolve_files_enabled()) co_return disabled();
    CO_TRY(auto session, co_await session_of(*state, id));
    auto renamed = co_await session->remote()->rename(std::move(from), std::move(to));
    if (!renamed) co_return std::unexpected(renamed.error().message());
    co_return Done{};
}

asio::awaitable<Done> files_delete(std::shared_ptr<FilesState> state, std::string id, std::string path,
                                   bool recursive) {
    if (!settings::resolve_files_enabled()) co_return disabled();
    CO_TRY(auto session, co_await session_of(*state, id));
    auto removed = co_await session->remote()->delete_entry(std::move(path), recursive);
    if (!removed) co_return std::unexpected(removed.error().message());
    co_return Done{};
}

// ---- local pane ----

asio::awaitable<Listed> files_local_list_dir(std::optional<std::string> path) {
    if (!settings::resolve_files_enabled()) co_return disabled();
    auto listed = co_await cf::localfs::list_dir(std::move(path), local_list_cap);
    if (!listed) co_return std::unexpected(listed.error().message());
    co_return std::move(*listed);
}

asio::awaitable<Result> files_local_roots() {
    if (!settings::resolve_files_enabled()) co_return disabled();
    // roots hands back its value directly, with no error to test as the other local calls have, so
    // a failure arrives as an exception. It is turned into the usual error text here instead of
    // leaving the handler.
    try {
        auto roots = co_await cf::localfs::roots();
        co_return cf::localfs::to_json(roots);
    } catch (const std::exception& e) {
        co_return std::unexpected(cf::FilesError::local("list roots", "", e.what()).message());
    }
}

// The local handlers take no session id and no table lock, so they work with no session open.
asio::awaitable<Done> files_local_mkdir(std::string path) {
    if (!settings::resolve_files_enabled()) co_return disabled();
    auto made = co_await cf::localfs::mkdir(std::move(path));
    if (!made) co_return std::unexpected(made.error().message());
    co_return Done{};
}

asio::awaitable<Done> files_local_rename(std::string from, std::string to) {
    if (!settings::resolve_files_enabled()) co_return disabled();
    auto renamed = co_await cf::localfs::rename(std::move(from), std::move(to));
    if (!renamed) co_return std::unexpected(renamed.error().message());
    co_return Done{};
}

asio::awaitable<Done> files_local_delete(std::string path, bool recursive) {
    if (!settings::resolve_files_enabled()) co_return disabled();
    auto removed = co_await cf::localfs::remove(std::move(path), recursive);
    if (!removed) co_return std::unexpected(removed.error().message());
    co_return Done{};
}

// ---- transfers ----

asio::awaitable<Result> files_check_conflicts(std::shared_ptr<FilesState> state, FilesConflictArgs args) {
    if (!settings::resolve_files_enabled()) co_return disabled();
    CO_TRY(auto session, co_await session_of(*state, args.session_id));
    // The remote is passed by reference, so session has to stay held until the wait is over.
    // args.items can be moved away because nothing reads it afterwards.
    auto found = co_await cf::check_conflicts(*session->remote(), args.direction, std::move(args.items));
    if (!found) co_return std::unexpected(found.error().message());
    co_return Json(*found);
}

asio::awaitable<Result> files_enqueue(std::shared_ptr<FilesState> state, FilesEnqueueArgs args) {
    if (!settings::resolve_files_enabled()) co_return disabled();
    CO_TRY(auto session, co_await session_of(*state, args.session_id));
    // Not awaited: the reply describes what was queued and does not wait for the files to be
    // transferred.
    auto queued = session->enqueue(args.direction, std::move(args.items), args.policy);
    if (!queued) co_return std::unexpected(queued.error().message());
    co_return cf::to_json(*queued);
}

// The command brings only a transfer id, so the sessions are asked in turn, and the first that
// accepts the id ends the search. The pointers are copied under the lock so that cancel_transfer
// runs without it, and a session removed meanwhile stays alive until the loop is done.
asio::awaitable<Done> files_cancel(std::shared_ptr<FilesState> state, std::string transfer_id) {
    if (!settings::resolve_files_enabled()) co_return disabled();
    std::vector<std::shared_ptr<FilesSession>> sessions;
    {
        auto guard = co_await state->mutex.lock();
        for (const auto& [id, entry] : state->sessions) sessions.push_back(entry.session);
    }
    for (const auto& s : sessions)
        if (s->cancel_transfer(transfer_id)) co_return Done{};
    // Also the answer when no session is open, as the loop then has nothing to ask.
    co_return std::unexpected(fmt::format("transfer {} not found", transfer_id));
}

}  // namespace

// The binders after a handler stand in the order of its parameters. The string in arg is the key
// the interface sends, so a C++ parameter can be renamed freely but the string cannot: the id of
// files_reconnect arrives as "sessionId".
void add_files_commands(std::vector<Command>& c) {
    c.push_back(command<Mode::async>("files_connect", &files_connect, handle, state<AppState>("state"),
                                     state<SshState>("ssh"), state<FilesState>("files"),
                                     arg<std::string>("deviceId")));
    c.push_back(command<Mode::async>("files_reconnect", &files_reconnect, handle, state<AppState>("state"),
                                     state<SshState>("ssh"), state<FilesState>("files"),
                                     arg<std::string>("sessionId")));
    c.push_back(command<Mode::async>("files_disconnect", &files_disconnect, state<FilesState>("files"),
                                     arg<std::string>("sessionId")));
    c.push_back(command<Mode::async>("files_list_dir", &files_list_dir, state<FilesState>("files"),
                                     arg<std::string>("sessionId"), arg<std::string>("path")));
    c.push_back(command<Mode::async>("files_mkdir", &files_mkdir, state<FilesState>("files"),
                                     arg<std::string>("sessionId"), arg<std::string>("path")));
    c.push_back(command<Mode::async>("files_rename", &files_rename, state<FilesState>("files"),
                                     arg<std::string>("sessionId"), arg<std::string>("from"),
                                     arg<std::string>("to")));
    c.push_back(command<Mode::async>("files_delete", &files_delete, state<FilesState>("files"),
                                     arg<std::string>("sessionId"), arg<std::string>("path"),
                                     arg<bool>("recursive")));
    c.push_back(command<Mode::async>("files_local_list_dir", &files_local_list_dir,
                                     arg<std::optional<std::string>>("path")));
    c.push_back(command<Mode::async>("files_local_roots", &files_local_roots));
    c.push_back(command<Mode::async>("files_local_mkdir", &files_local_mkdir, arg<std::string>("path")));
    c.push_back(command<Mode::async>("files_local_rename", &files_local_rename, arg<std::string>("from"),
                                     arg<std::string>("to")));
    c.push_back(command<Mode::async>("files_local_delete", &files_local_delete, arg<std::string>("path"),
                                     arg<bool>("recursive")));
    // Record arguments arrive whole under the single key "args". Their inner keys are in snake
    // case, such as session_id, unlike the sessionId of the plain arguments.
    c.push_back(command<Mode::async>("files_check_conflicts", &files_check_conflicts,
                                     state<FilesState>("files"), arg<FilesConflictArgs>("args")));
    c.push_back(command<Mode::async>("files_enqueue", &files_enqueue, state<FilesState>("files"),
                                     arg<FilesEnqueueArgs>("args")));
    c.push_back(command<Mode::async>("files_cancel", &files_cancel, state<FilesState>("files"),
                                     arg<std::string>("transferId")));
}

}  // namespace corvane::app::files
