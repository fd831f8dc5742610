#pragma once

// Runs an approved or saved command on an open terminal session. It owns no
// session: each call looks the id up anew through its router, so the tables
// the router was given are the sessions the agent can reach.

#include "agent/executor.hpp"
#include "app/terminal/routing.hpp"

namespace corvane::app {

class TerminalSessionExecutor final : public agent::SessionExecutor {
public:
    explicit TerminalSessionExecutor(TerminalRouter router) : m_router(std::move(router)) {}

    asio::awaitable<std::optional<core::inventory::Vendor>> vendor_for(std::string session_id) override;
    asio::awaitable<std::expected<agent::Capture, agent::AgentError>> run_command(
        std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
        std::chrono::steady_clock::duration quiet) override;

private:
    TerminalRouter m_router;
};

}  // namespace corvane::app
