#pragma once

// Finding a terminal session by id across the session tables: the SSH table
// first, then the consoles, then the local shells, each table locked only for
// its own lookup. A table the router was not given is not searched.

#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app/session/terminal_session.hpp"

namespace corvane::app {

class SshState;
namespace console {
class ConsoleState;
}
namespace local_shell {
struct LocalPtyState;
}

class TerminalRouter {
public:
    TerminalRouter(std::shared_ptr<SshState> ssh, std::shared_ptr<console::ConsoleState> consoles,
                   std::shared_ptr<local_shell::LocalPtyState> shells)
        : m_ssh(std::move(ssh)), m_consoles(std::move(consoles)), m_shells(std::move(shells)) {}

    // The session under `id`; null when no table has it. The session stays
    // usable while held, even once its table has let it go.
    asio::awaitable<std::shared_ptr<TerminalSession>> find(const std::string& id) const;

    // Takes the session out of its table and closes it, without the closed
    // event the tab would get for a session that ended by itself.
    asio::awaitable<std::expected<void, std::string>> disconnect(const std::string& id) const;

private:
    std::shared_ptr<SshState> m_ssh;
    std::shared_ptr<console::ConsoleState> m_consoles;
    std::shared_ptr<local_shell::LocalPtyState> m_shells;
};

// "session {id} not found", the answer of every command given an unknown id.
std::string session_not_found_text(const std::string& id);

}  // namespace corvane::app
