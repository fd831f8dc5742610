#pragma once

// The chat panel's approval side: every turn's tool calls pass the approval
// dispatcher over the chat's scoped sessions, and a cancelled or closed chat
// withdraws what it still waits on.

#include <memory>

#include "app/approval/approvals.hpp"
#include "app/approval/turn_approvals.hpp"

namespace corvane::app::approval {

class ChatApprovalSide final : public ChatApprovals {
public:
    ChatApprovalSide(std::shared_ptr<ApprovalState> state, std::shared_ptr<agent::SessionExecutor> executor,
                     std::shared_ptr<ApiExecutor> api)
        : m_state(std::move(state)), m_executor(std::move(executor)), m_api(std::move(api)) {}

    asio::awaitable<void> cancel_chat_approvals(AppHandle& app, std::string chat_id) override;
    std::shared_ptr<agent::ToolDispatcher> turn_dispatcher(AppHandle& app, Turn turn) override;

private:
    std::shared_ptr<ApprovalState> m_state;
    // The terminal sessions the agent may see.
    std::shared_ptr<agent::SessionExecutor> m_executor;
    // The saved and open API sessions.
    std::shared_ptr<ApiExecutor> m_api;
};

}  // namespace corvane::app::approval
