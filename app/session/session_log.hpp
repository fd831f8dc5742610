#pragma once

// What a session log writes: the session's output as it comes, redacted with
// the standard filter, each line optionally prefixed with the time it was
// written. Lines are redacted whole, so a secret cut between two output
// chunks is still recognised, and with the lines written before them, so a
// table whose rows come long after its header is redacted as the scrollback
// redacts it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/ipc/dispatch.hpp"
#include "core/file.hpp"
#include "redact/filter.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace corvane::app {

// "2026-12-14T03:08:42.5Z": RFC 3339 in UTC, a fraction only when not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

class LogFormatter {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    LogFormatter(
        bool timestamped, Clock clock = [] { return std::chrono::system_clock::now(); });

    // The bytes to append for one output chunk. The unfinished last line is
    // held back (and with it an open PEM block, up to a limit) until it ends.
    std::string push(std::string_view chunk);
    // What is still held, written out: at the session's end or when the log is
    // stopped. With time stamps the held line gets a line feed and no prefix.
    std::string finish();

    // The notices the logger writes into the file itself.
    static std::string dropped_notice(std::uint64_t missed);
    static std::string write_error_notice(std::string_view error);

    // Past this a held PEM block is let through, redacted as far as it goes.
    static constexpr std::size_t max_held_bytes = 64 * 1024;

    // How much of what was written before is read with each new line.
    static constexpr std::size_t context_bytes = 8 * 1024;

private:
    std::string format_lines(std::string_view redacted);
    std::string redact_in_context(const std::string& ready);

    bool m_timestamped;
    Clock m_clock;
    redact::RedactionFilter m_filter;
    std::string m_held;     // raw: not yet redacted
    std::string m_context;  // raw lines already written, whole lines, the newest last
};

// Opens the log for appending, created 0600 when missing; a symbolic link at
// the last component, or anything but a regular file, is refused.
std::expected<core::UniqueFd, std::string> open_log_file(const std::filesystem::path& path);

// Writes all of `bytes`; the error is the system's text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

inline constexpr std::string_view session_log_changed_event = "session-log:changed";

// One running log.
struct LogHandle {
    // The destination as the caller sent it.
    std::string path;
    rt::Task<void> writer;
    // Asks the writer to write out what it holds and end.
    rt::Oneshot<bool>::Sender stop;
    // Tells this log from a later one of the same session.
    std::uint64_t serial = 0;
};

// The running logs by session id; registered once at start-up.
struct SessionLogState {
    static constexpr std::string_view state_name = "SessionLogState";

    rt::Mutex mutex;
    std::unordered_map<std::string, LogHandle> logs;
    std::uint64_t next_serial = 0;
};

}  // namespace corvane::app
