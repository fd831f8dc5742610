#pragma once

// Finding a terminal session by id for the hub's commands: the SSH table
// first, then the consoles, then the local shells, each table locked only for
// its own lookup.

#include <cstddef>

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "app/terminal/output_bridge.hpp"
#include "core/scrollback.hpp"

namespace corvane::app {

struct AppState;
namespace console {
class ConsoleState;
}
namespace local_shell {
struct LocalPtyState;
}

struct SessionTables {
    std::shared_ptr<AppState> app;
    std::shared_ptr<console::ConsoleState> consoles;
    std::shared_ptr<local_shell::LocalPtyState> shells;
};

// A new subscription to the session's output; nothing when no table has it.
asio::awaitable<std::optional<OutputReceiver>> subscribe_output(const SessionTables& tables,
                                                                const std::string& id);

// The session's scrollback; null when no table has it.
asio::awaitable<std::shared_ptr<core::ScrollbackRing>> find_scrollback(const SessionTables& tables,
                                                                       const std::string& id);

}  // namespace corvane::app
