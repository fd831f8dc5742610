#pragma once

// Starts build/bin/corvane-ipc and exchanges JSON lines with it: the way every
// end-to-end test talks to the core.

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace corvane::e2e {

// Replies are read with their keys in the order they were written.
using Json = corvane::Json;

// An object's keys in the order they arrived.
inline std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

struct Event {
    std::string name;
    Json payload;
};

// corvane-ipc started on two pipes of its own: `in` writes to its stdin and
// `out` reads its stdout, at whatever pace the caller keeps. `env` and
// `stderr_file` as for IpcDriver below.
struct SpawnedDriver {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};
SpawnedDriver spawn_driver(const std::vector<std::pair<std::string, std::string>>& env = {},
                           const std::string& stderr_file = {});

class IpcDriver {
public:
    // `env` entries are added to (or override) the test's own environment.
    // With `stderr_file`, the program's standard error (its console log) is
    // appended to that file.
    explicit IpcDriver(std::vector<std::pair<std::string, std::string>> env = {},
                       std::string stderr_file = {});
    ~IpcDriver();
    IpcDriver(const IpcDriver&) = delete;
    IpcDriver& operator=(const IpcDriver&) = delete;

    // Sends one call and waits for its reply: the value, or the error text.
    std::expected<Json, std::string> call(const std::string& cmd, const Json& args = Json::object(),
                                          std::chrono::seconds timeout = std::chrono::seconds(60));

    // Sends one call and returns its reply line exactly as the driver printed it.
    std::string call_line(const std::string& cmd, const Json& args = Json::object(),
                          std::chrono::seconds timeout = std::chrono::seconds(60));

    // Sends a raw line; returns without waiting.
    void send_line(const std::string& line);
    // Waits for the reply line of `id`, returned whole.
    Json wait_reply(const Json& id, std::chrono::seconds timeout = std::chrono::seconds(60));
    // Waits until an event with this name arrives (or was already seen) and returns it.
    Event wait_event(const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(60));
    std::vector<Event> events() const;
    // Every line the driver printed, in order.
    std::vector<std::string> lines() const;

    // Closes stdin and waits for the process; returns its exit status.
    int finish();

    static std::string binary_path();
    // The running corvane-ipc, for looking at it from outside (/proc).
    pid_t pid() const { return m_pid; }

private:
    void read_loop();

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, Json> m_replies;  // by dumped id
    std::map<std::string, std::string> m_reply_lines;
    std::vector<Event> m_events;
    std::vector<std::string> m_lines;
    bool m_eof = false;
    int m_next_id = 1;
    int m_status = -1;
};

// How many events of this name the driver has seen so far.
inline std::size_t count_events(const IpcDriver& d, const std::string& name) {
    std::size_t n = 0;
    for (const auto& event : d.events()) n += event.name == name;
    return n;
}

}  // namespace corvane::e2e
