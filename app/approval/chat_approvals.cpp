/*
 * Builds the dispatcher for one turn, wrapping both executors so that they reach only the turn's
 * sessions, and forwards cancellation to the shared approval state.
 */
#include "app/approval/chat_approvals.hpp"

namespace corvane::app::approval {

asio::awaitable<void> ChatApprovalSide::cancel_chat_approvals(AppHandle& app, std::string chat_id) {
    co_await approval::cancel_chat_approvals(m_state, app, std::move(chat_id));
}

std::shared_ptr<agent::ToolDispatcher> ChatApprovalSide::turn_dispatcher(AppHandle& app, Turn turn) {
    // Without a policy there is no dispatcher, so callers must handle null.
    if (!turn.policy) return nullptr;
    auto executor = std::make_shared<ScopedSessionExecutor>(m_executor, turn.sessions);
    auto api = std::make_shared<ScopedApiExecutor>(m_api, turn.sessions);
    // The initialisers are positional and must follow the field order of ApprovalDispatcherParts.
    // The sessions are moved only now, after both wrappers took them.
    return std::make_shared<ApprovalDispatcher>(ApprovalDispatcherParts{
        std::move(turn.read_only), std::move(turn.policy), std::move(turn.redactor),
        std::make_shared<UiApprovalChannel>(app, *m_state), std::move(executor), std::move(api),
        std::move(turn.chat_id), std::move(turn.always_allow), std::move(turn.auto_approve_gets),
        std::move(turn.ledger), std::move(turn.sessions), m_state->unfinished_commands,
        std::move(turn.in_flight), std::move(turn.envelope_mark)});
}

}  // namespace corvane::app::approval
