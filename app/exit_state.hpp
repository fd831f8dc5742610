#pragma once

// Quit confirmation: an exit or window close is held back while work is open,
// and the interface is asked through "app:confirm-quit".

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/ipc/dispatch.hpp"
#include "rt/mutex.hpp"

namespace corvane::app {

inline constexpr std::string_view confirm_quit_event = "app:confirm-quit";

struct ExitState {
    static constexpr std::string_view state_name = "ExitState";
    std::atomic<bool> confirmed{false};
};

// One table of work that holds back quitting (SSH sessions, console sessions,
// file transfers). Answers without waiting: a table whose lock is busy counts
// as open work.
class OpenWork {
public:
    virtual ~OpenWork() = default;
    virtual bool has_open_work() const = 0;
};

// Where the session tables register themselves for the quit check.
class OpenWorkRegistry {
public:
    static constexpr std::string_view state_name = "OpenWorkRegistry";

    void add(std::shared_ptr<const OpenWork> source);
    bool any_open() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<const OpenWork>> m_sources;
};

// True while quitting must be held back: not confirmed, and some registered
// table has open work.
bool should_block_exit(const StateRegistry& states);

void confirm_quit(AppHandle& app_handle, const std::shared_ptr<ExitState>& state);

void add_exit_commands(std::vector<Command>& commands);

}  // namespace corvane::app
