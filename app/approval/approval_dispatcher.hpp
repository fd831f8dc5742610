#pragma once

// The application's tool dispatcher: read-only tools go to the agent's own
// dispatcher; a proposed command passes the policy gate, the chat's
// always-allow rules and the user before it runs; a proposed API GET passes
// the API gate and, unless the chat auto-approves GETs, the user; a question
// waits for the user's answer. Refusals are tool results the model reasons
// about; only failures of the machinery are errors.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/dispatcher.hpp"
#include "agent/executor.hpp"
#include "agent/scrollback.hpp"
#include "app/approval/api_executor.hpp"
#include "app/approval/approvals.hpp"
#include "app/approval/scope.hpp"
#include "policy/engine.hpp"
#include "redact/conversation_redactor.hpp"

namespace corvane::app::approval {

// One per chat: (chat id, real session id) to the rules in the order given.
// Rules are only added; they go with the chat.
struct AlwaysAllowMap {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::vector<policy::Pattern>> rules;
};
std::shared_ptr<AlwaysAllowMap> new_always_allow_map();

struct ApprovalDispatcherParts {
    std::shared_ptr<agent::ToolDispatcher> inner;
    std::shared_ptr<const policy::PolicyEngine> policy;
    std::shared_ptr<redact::SharedConversationRedactor> redactor;
    std::shared_ptr<ApprovalChannel> approvals;
    std::shared_ptr<agent::SessionExecutor> executor;
    std::shared_ptr<ApiExecutor> api_executor;
    std::string chat_id;
    std::shared_ptr<AlwaysAllowMap> always_allow;
    std::shared_ptr<std::atomic<bool>> auto_approve_gets;
    SessionLedger ledger;
    std::shared_ptr<const agent::ScrollbackSource> sessions;
    std::shared_ptr<UnfinishedCommands> unfinished = std::make_shared<UnfinishedCommands>();
    std::shared_ptr<CommandInFlight> in_flight = std::make_shared<CommandInFlight>();
    // The turn's envelope mark (empty: none).
    std::string envelope_mark = {};
};

class ApprovalDispatcher final : public agent::ToolDispatcher {
public:
    static constexpr std::uint64_t command_output_cap = 16384;
    static constexpr std::uint64_t api_output_cap = 32768;

    explicit ApprovalDispatcher(ApprovalDispatcherParts parts) : m(std::move(parts)) {}

    asio::awaitable<std::expected<agent::ToolResult, agent::AgentError>> dispatch(
        agent::ToolCall call) override;

    // The envelope's id (the alias where there is one) and device.
    std::pair<std::string, std::optional<std::string>> envelope_pair_of(const std::string& real_id) const;
    bool matches_always_allow(const std::string& real_id, std::string_view command) const;
    void record_always_allow(const std::string& real_id, policy::Pattern pattern);

    // What the audit line of one tool call says; written once, when the call
    // ends or is cancelled.
    struct CallRecord {
        std::string gate = "-";
        std::string decision = "-";
    };

private:
    asio::awaitable<std::expected<agent::ToolResult, agent::AgentError>> handle_propose_command(
        std::string session_id, std::string command, CallRecord& record);
    asio::awaitable<std::expected<agent::ToolResult, agent::AgentError>> handle_propose_api_call(
        std::string session_id, std::string path, CallRecord& record);
    asio::awaitable<std::expected<agent::ToolResult, agent::AgentError>> route(agent::ToolCall call,
                                                                               CallRecord& record);
    asio::awaitable<std::expected<agent::ToolResult, agent::AgentError>> handle_ask_user(
        std::string question);
    asio::awaitable<std::expected<agent::ToolResult, agent::AgentError>> run_command(
        const std::string& model_id, const std::string& real_id, const std::string& command);
    // The rule of the chat's always-allow list that admits the command.
    std::optional<std::string> always_allow_rule(const std::string& real_id, std::string_view command) const;
    // Whether the session's last command came back to a prompt, or has since.
    bool prompt_returned(const std::string& model_id, const std::string& real_id) const;

    ApprovalDispatcherParts m;
};

}  // namespace corvane::app::approval
