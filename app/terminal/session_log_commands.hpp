#pragma once

// The session log commands: start and stop a log of a terminal session's output.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/dispatch.hpp"

namespace corvane::app {

// The `args` of start_session_log.
struct StartLogArgs {
    std::string session_id;
    std::string destination;
    // Absent: lines are stamped.
    bool timestamped = true;

    static std::expected<StartLogArgs, std::string> read_json(const JsonInput& v);
    static constexpr std::string_view kind_name = "StartLogArgs";
};

void add_session_log_commands(std::vector<Command>& c);

}  // namespace corvane::app
