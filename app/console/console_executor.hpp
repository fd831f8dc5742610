/*
 * Declares the executor through which the agent asks for a console's vendor or runs one command on
 * it, with both calls finding the session by its id.
 */
#pragma once

// Running an approved command on a serial console.

#include <memory>

#include "agent/executor.hpp"

namespace corvane::app::console {

class ConsoleState;

class ConsoleSessionExecutor final : public agent::SessionExecutor {
public:
    explicit ConsoleSessionExecutor(std::shared_ptr<ConsoleState> consoles)
        : m_consoles(std::move(consoles)) {}

    asio::awaitable<std::optional<core::inventory::Vendor>> vendor_for(std::string session_id) override;
    asio::awaitable<std::expected<agent::Capture, agent::AgentError>> run_command(
        std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
        std::chrono::steady_clock::duration quiet) override;

private:
    // Shared, so the console state lives at least as long as this executor.
    std::shared_ptr<ConsoleState> m_consoles;
};

}  // namespace corvane::app::console
