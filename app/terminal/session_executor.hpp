#pragma once

// Runs an approved or saved command on an open terminal session. It owns no
// session: each call looks the id up anew in the terminal table, among the
// sessions the agent may see.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agent/executor.hpp"
#include "app/session/terminal_table.hpp"

namespace corvane::app {

class TerminalSessionExecutor final : public agent::SessionExecutor {
public:
    // With `device_prompt_only` (the agent's executor) a command is written
    // only while the session's last line is the prompt it showed the first
    // time this executor met it at rest, nothing typed after it; "finished"
    // then means that prompt is back.
    explicit TerminalSessionExecutor(std::shared_ptr<const TerminalTable> terminals,
                                     bool device_prompt_only = false)
        : m_terminals(std::move(terminals)), m_device_prompt_only(device_prompt_only) {}

    asio::awaitable<std::optional<core::inventory::Vendor>> vendor_for(std::string session_id) override;
    asio::awaitable<std::expected<agent::Capture, agent::AgentError>> run_command(
        std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
        std::chrono::steady_clock::duration quiet) override;
    asio::awaitable<std::optional<std::string>> not_ready(std::string session_id) override;

private:
    struct Known {
        // The carrier the prompt was learnt from: a session reopened under the
        // same id is met anew.
        std::weak_ptr<const void> carrier;
        std::string prompt;
    };
    // The session's own prompt, learnt from what it shows now when it was
    // not known yet; nothing when the session shows no prompt to learn.
    std::optional<std::string> device_prompt(const std::string& id, const Terminal& session,
                                             std::string_view shown);
    // Whether what the session shows ends on its own prompt.
    bool at_device_prompt(const std::string& id, const Terminal& session, std::string_view shown);

    std::shared_ptr<const TerminalTable> m_terminals;
    bool m_device_prompt_only = false;
    std::mutex m_mutex;
    std::unordered_map<std::string, Known> m_prompts;
};

}  // namespace corvane::app
