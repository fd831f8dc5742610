#pragma once

// Runs an approved or saved command on an open SSH session. It owns no
// session: each call looks the id up anew.

#include <memory>

#include "agent/executor.hpp"

namespace corvane::app {

class SshState;

class SshSessionExecutor final : public agent::SessionExecutor {
public:
    explicit SshSessionExecutor(std::shared_ptr<SshState> ssh) : m_ssh(std::move(ssh)) {}

    asio::awaitable<std::optional<core::inventory::Vendor>> vendor_for(std::string session_id) override;
    asio::awaitable<std::expected<agent::Capture, agent::AgentError>> run_command(
        std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
        std::chrono::steady_clock::duration quiet) override;

private:
    std::shared_ptr<SshState> m_ssh;
};

}  // namespace corvane::app
