#pragma once

// What the chat asks of the approval side for each turn; the chat holds it
// without knowing how approvals are made.

#include <atomic>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/dispatcher.hpp"
#include "agent/scrollback.hpp"
#include "app/approval/approval_dispatcher.hpp"
#include "app/approval/approvals.hpp"
#include "app/approval/scope.hpp"
#include "app/ipc/dispatch.hpp"
#include "policy/engine.hpp"
#include "redact/conversation_redactor.hpp"

namespace corvane::app::approval {

// Withdraws the pending approval requests and questions of a chat and tells
// the interface. The approval dispatcher provides it; without one there is
// nothing pending to withdraw.
class ChatApprovals {
public:
    virtual ~ChatApprovals() = default;
    virtual asio::awaitable<void> cancel_chat_approvals(AppHandle& app, std::string chat_id) = 0;

    // What a turn's dispatcher is built from.
    struct Turn {
        std::string chat_id;
        std::shared_ptr<agent::ToolDispatcher> read_only;
        std::shared_ptr<const agent::ScrollbackSource> sessions;  // scoped to the chat
        std::shared_ptr<redact::SharedConversationRedactor> redactor;
        std::shared_ptr<approval::AlwaysAllowMap> always_allow;
        std::shared_ptr<std::atomic<bool>> auto_approve_gets;
        approval::SessionLedger ledger;
        std::shared_ptr<const policy::PolicyEngine> policy;
        std::shared_ptr<approval::CommandInFlight> in_flight = std::make_shared<approval::CommandInFlight>();
        std::string envelope_mark = {};
    };
    // The dispatcher that asks the user before anything reaches a device;
    // nullptr leaves the turn read-only.
    virtual std::shared_ptr<agent::ToolDispatcher> turn_dispatcher(AppHandle&, Turn) { return nullptr; }
};

}  // namespace corvane::app::approval
