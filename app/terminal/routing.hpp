#pragma once

// Finding a terminal session by id for the hub's commands: the SSH table
// first, then the consoles, then the local shells, each table locked only for
// its own lookup.

#include <cstddef>

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/session/output_bridge.hpp"
#include "core/scrollback.hpp"

namespace corvane::app {

struct AppState;
namespace console {
class ConsoleState;
}
namespace local_shell {
struct LocalPtyState;
}

// The session under `id` in a console or local-shell table, under its lock.
template <class State>
asio::awaitable<decltype(std::declval<State&>().sessions.begin()->second.session)> find_in(
    State& state, const std::string& id) {
    auto guard = co_await state.mutex.lock();
    auto it = state.sessions.find(id);
    if (it == state.sessions.end()) co_return nullptr;
    co_return it->second.session;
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
