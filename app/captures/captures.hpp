#pragma once

// Saved command outputs: the redacted answer of one command run on an open
// SSH session, one JSON file per capture in the configuration folder.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/dispatch.hpp"
#include "rt/mutex.hpp"

namespace corvane::app::captures {

struct CaptureMeta {
    std::string id;
    std::string device_id;
    std::string command;
    std::string captured_at;
};

struct CaptureRecord {
    std::string id;
    std::string device_id;
    std::string command;
    std::string captured_at;
    std::string content;

    CaptureMeta meta() const { return {id, device_id, command, captured_at}; }
};

// Every character outside ASCII letters, digits, "-", "." and "_" becomes one "-".
std::string sanitize(std::string_view text);
std::string make_id(std::string_view device_id, std::string_view captured_at);
bool is_valid_id(std::string_view id);
// RFC 3339 in UTC, or "unknown" when the year does not fit four digits.
std::string now_rfc3339(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The saved output of one command's answer: its text redacted with the
// standard filter, stamped now and named by that time and the device.
CaptureRecord new_record(std::string device_id, std::string command, std::string_view output);

// The pretty-printed file body, keys in record order.
std::string serialize(const CaptureRecord& record);
// All five keys as strings, each once; other keys ignored.
std::expected<CaptureRecord, std::string> parse(std::string_view text);

// Folder operations; `dir` is the captures folder.
std::expected<void, std::string> save_record(const std::filesystem::path& dir, const CaptureRecord& record);
std::expected<CaptureRecord, std::string> read_record(const std::filesystem::path& dir, std::string_view id);
std::vector<CaptureMeta> list_records(const std::filesystem::path& dir);
std::expected<void, std::string> delete_record(const std::filesystem::path& dir, std::string_view id);

// Two captures on one session run one after the other, so that neither
// saves the other's output.
class CaptureState {
public:
    static constexpr std::string_view state_name = "CaptureState";
    std::shared_ptr<rt::Mutex> session_lock(const std::string& session_id);

private:
    std::mutex m_mutex;
    std::map<std::string, std::weak_ptr<rt::Mutex>> m_locks;
};

void add_capture_commands(std::vector<Command>& c);

}  // namespace corvane::app::captures
