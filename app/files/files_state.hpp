#pragma once

// File sessions on the application side: the table of open SFTP sessions,
// their event bridges, the opening over the device's own SSH connection and
// jump chain, and the file-transfer IPC commands.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/exit_state.hpp"
#include "app/ipc/dispatch.hpp"
#include "app/ssh/connect.hpp"
#include "files/session.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace corvane::app::files {

using corvane::files::FilesSession;

inline constexpr std::string_view disabled_text = "file transfer is disabled by configuration";
inline constexpr std::string_view transfer_update_event = "files:transfer:update";
inline constexpr std::string_view closed_reason = "the file-transfer connection closed";
inline constexpr std::string_view start_timeout_text =
    "timed out starting the SFTP subsystem — the device accepted the connection but did not start its SFTP "
    "server";

struct FilesSessionEntry {
    std::shared_ptr<FilesSession> session;
    std::string device_id;
    // The session's SSH connection, which holds the jump chain it runs through.
    ConnectionPtr connection;
    rt::Task<void> forwarder;
    rt::Task<void> closed_bridge;
};

class FilesState : public OpenWork {
public:
    static constexpr std::string_view state_name = "FilesState";

    // `sessions` is touched only under `mutex`, held for one lookup, insert,
    // swap or removal, never across an opening, a close or a file operation.
    mutable rt::Mutex mutex;
    std::unordered_map<std::string, FilesSessionEntry> sessions;

    // A queued or running transfer holds back quitting; so does a table that
    // is locked right now.
    bool has_open_work() const override;
};

// Registers the table and adds it to the quit check.
std::shared_ptr<FilesState> install(StateRegistry& states);

// The open session of an id, or "session {} not found".
asio::awaitable<std::expected<std::shared_ptr<FilesSession>, std::string>> session_of(FilesState& state,
                                                                                      std::string id);

// The transfer-event forwarder and the closed bridge of a session, in that
// order. Neither holds the session.
std::pair<rt::Task<void>, rt::Task<void>> spawn_bridges(const asio::any_io_executor& ex, const AppHandle& app,
                                                        const std::string& id, FilesSession& session);

struct OpenedFilesSession {
    std::shared_ptr<FilesSession> session;
    ConnectionPtr connection;
    std::string home;
};

// A new SSH connection through the device's jump chain, the "sftp"
// subsystem on it (one 15 s deadline), the session and its home folder.
asio::awaitable<std::expected<OpenedFilesSession, std::string>> open_sftp_session(
    ConnectContext ctx, std::string device_id, ResolvedConnectParams params);

void add_files_commands(std::vector<Command>& commands);

}  // namespace corvane::app::files
