#pragma once

// Live captures: tcpdump under corvane-capture-supervisor, one monitor task
// per capture reporting each second, the stop that opens the newest file, and
// the stop of every capture when the program ends.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ipc/dispatch.hpp"
#include "app/pcap/registry.hpp"
#include "core/process.hpp"
#include "pcap/live.hpp"
#include "rt/task.hpp"

namespace corvane::app::pcap {

inline constexpr std::string_view capture_update_event = "pcap:capture:update";

struct CaptureStartRequest {
    static constexpr std::string_view kind_name = "CaptureStartRequest";
    static constexpr std::array<std::string_view, 6> field_names{
        "interface", "bpf", "snaplen", "max_file_mb", "max_files", "max_duration_secs"};
    corvane::pcap::CaptureSettings settings;
    std::uint64_t max_duration_secs = 0;

    // An object, or an array of the six values in order.
    static std::expected<CaptureStartRequest, std::string> read_json(const JsonInput& v);
};

// The started process, shared by the monitor (which looks for its end) and the
// stop (which reaps it).
class LiveProcess {
public:
    explicit LiveProcess(core::Child child) : m_child(std::move(child)) {}
    std::optional<core::ExitStatus> peek_end() const;
    bool wait_end_for(std::chrono::milliseconds limit) const;
    void reap();
    bool kill() const;
    // Signals the process group the process leads (tcpdump is in it); false
    // once the process has been reaped.
    bool signal_group(int sig) const;
    pid_t pid() const { return m_pid_copy; }

private:
    mutable std::mutex m_mutex;
    core::Child m_child;
    pid_t m_pid_copy = m_child.pid();
};

// The error output the process writes, copied into "<capture>.supervisor.log".
struct LiveErrorOutput {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool closed = false;  // the capture is over: nothing more reaches its log
    std::string head;     // the first few KiB, for the error line of an early end

    void wait_done(std::chrono::milliseconds limit);
};

struct LiveCapture {
    std::shared_ptr<LiveProcess> child;
    std::filesystem::path path;
    std::filesystem::path sentinel;
    std::filesystem::path heartbeat;
    rt::Task<void> monitor;
    std::shared_ptr<LiveErrorOutput> errors;
};

// The capture folder, created 0700 when missing.
std::expected<std::filesystem::path, std::string> capture_dir();
std::optional<std::string> capture_drop_user();
std::string capture_dir_refused(const std::filesystem::path& capture);
std::optional<std::string> supervisor_log_tail(const std::filesystem::path& capture);
// The stamp of a start at `us` microseconds since the epoch: 17 digits.
std::string capture_stamp(std::int64_t us);
// The line of error output that says why a capture ended, cleaned.
std::optional<std::string> first_error_line(std::string_view error_output);

// Ends the process and removes the marker files. Blocking: up to 13 s.
std::filesystem::path stop_capture(const std::string& id, LiveCapture& capture);
// Stops every recording capture: all sentinels first, then one wait for all.
// Blocking; sends no event.
void stop_all(PcapState& state);

void add_live_capture_commands(std::vector<Command>& c);

}  // namespace corvane::app::pcap
