#pragma once

// The executor the agent chat uses: SSH sessions first, then consoles.

#include <memory>

#include "agent/executor.hpp"

namespace corvane::app {

class SshState;
namespace console {
class ConsoleState;
}

// An id that is no SSH session falls through to the consoles; every other
// answer of the SSH executor stands.
class UnifiedSessionExecutor final : public agent::SessionExecutor {
public:
    UnifiedSessionExecutor(std::shared_ptr<SshState> ssh, std::shared_ptr<console::ConsoleState> consoles);

    asio::awaitable<std::optional<core::inventory::Vendor>> vendor_for(std::string session_id) override;
    asio::awaitable<std::expected<agent::Capture, agent::AgentError>> run_command(
        std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
        std::chrono::steady_clock::duration quiet) override;

private:
    std::shared_ptr<agent::SessionExecutor> m_ssh;
    std::shared_ptr<agent::SessionExecutor> m_consoles;
};

}  // namespace corvane::app
