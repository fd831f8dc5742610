#pragma once

// The chats of the agent chat panel: each holds its messages, model id,
// device scope, approval settings and the turn running for it. A send runs one
// agent turn as a task whose events reach the interface as chat events; the
// chat is saved, redacted, as a history file at the end of every turn.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/agent_loop.hpp"
#include "agent/dispatcher.hpp"
#include "agent/scrollback.hpp"
#include "app/approval/approval_dispatcher.hpp"
#include "app/approval/scope.hpp"
#include "app/approval/turn_approvals.hpp"
#include "app/chat/history.hpp"
#include "app/chat/model_factory.hpp"
#include "app/ipc/dispatch.hpp"
#include "redact/conversation_redactor.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace corvane::app {
struct AppState;
}

namespace corvane::app::chat {

// A chat's device scope: unset means every device.
using approval::SharedScope;

// The approval side of a chat's turns.
using approval::ChatApprovals;

// The agent's view of the open sessions, made afresh for every send.
using SessionSourceFactory = std::function<std::shared_ptr<const agent::ScrollbackSource>()>;

struct ChatSession {
    std::vector<ChatMessage> messages;
    std::string model;
    rt::Task<void> task;
    std::shared_ptr<agent::CancelNotifier> cancel = std::make_shared<agent::CancelNotifier>();
    // Copies share one scope and one ledger.
    SharedScope scope;
    approval::SessionLedger ledger;
    std::shared_ptr<approval::AlwaysAllowMap> always_allow = approval::new_always_allow_map();
    std::shared_ptr<std::atomic<bool>> auto_approve_gets = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t sort_time = 0;
    // The running turn's tool call that has no result yet, as the model made
    // it, and the command of it that reached a device.
    std::optional<chat_message::ToolUse> pending_call;
    std::shared_ptr<approval::CommandInFlight> in_flight = std::make_shared<approval::CommandInFlight>();
};

struct ChatListEntry {
    std::string chat_id;
    std::string model;
};

class ChatState : public std::enable_shared_from_this<ChatState> {
public:
    static constexpr std::string_view state_name = "ChatState";
    static constexpr std::size_t max_open_chats = 8;

    static std::shared_ptr<ChatState> with_factory(std::unique_ptr<LlmClientFactory> factory,
                                                   SessionSourceFactory sessions);

    // The approval side, once it exists; replaces any set before.
    void set_approvals(std::shared_ptr<ChatApprovals> approvals);
    // What the agent reads of the open packet captures; without one it sees none.
    void set_captures(std::shared_ptr<const agent::CaptureSource> captures);

    // Commands.
    asio::awaitable<std::string> create(std::string model);
    asio::awaitable<Json> list();
    asio::awaitable<std::expected<Json, std::string>> messages(std::string chat_id);
    asio::awaitable<std::expected<void, std::string>> set_model(std::string chat_id, std::string model);
    asio::awaitable<std::expected<void, std::string>> set_scope(std::string chat_id,
                                                                std::optional<std::vector<std::string>> ids);
    asio::awaitable<std::expected<void, std::string>> set_auto_approve_gets(std::string chat_id,
                                                                            bool enabled);
    asio::awaitable<std::expected<void, std::string>> cancel(AppHandle& app, std::string chat_id);
    asio::awaitable<void> destroy(AppHandle& app, std::string chat_id);
    asio::awaitable<std::expected<void, std::string>> send_message(AppHandle& app,
                                                                   std::shared_ptr<AppState> state,
                                                                   std::string chat_id, std::string text);

    // Saves the chat's history file now; problems are logged.
    asio::awaitable<void> persist_chat_now(std::string chat_id);

    // The turn task: forwards the loop's events as chat events and records the turn.
    static asio::awaitable<void> drive_loop(AppHandle* app, std::shared_ptr<ChatState> state,
                                            std::string chat_id, agent::AgentLoopEvents events);

private:
    ChatState(std::unique_ptr<LlmClientFactory> factory, SessionSourceFactory sessions)
        : m_factory(std::move(factory)), m_sessions_source(std::move(sessions)) {}

    asio::awaitable<void> ensure_restored();
    void restore_sessions(std::vector<RestoredChat> chats);
    std::vector<ChatListEntry> list_entries() const;
    asio::awaitable<void> withdraw_approvals(AppHandle& app, const std::string& chat_id);

    rt::Mutex m_lock;
    std::map<std::string, ChatSession> m_sessions;
    std::unique_ptr<LlmClientFactory> m_factory;
    SessionSourceFactory m_sessions_source;
    rt::Mutex m_restore_lock;
    bool m_restored = false;
    std::mutex m_approvals_mutex;
    std::shared_ptr<ChatApprovals> m_approvals;
    std::shared_ptr<const agent::CaptureSource> m_captures;
};

// The tool's name recorded for a finished call; "(error)" for an error text.
std::string_view tool_name_for(const agent::ToolOutcome& outcome);

// The chat's messages as the model is sent them: a recorded tool use is
// replayed as the tool call and its result, so its output keeps its envelope
// and is never taken for the assistant's own words.
std::vector<agent::Message> replay(const std::vector<ChatMessage>& messages);

// Text the user pastes into a message, redacted before it is in the composer:
// { "text": the redacted text, "redacted": how many secrets were replaced }.
Json redact_pasted_text(std::string_view text);

void add_chat_commands(std::vector<Command>& commands);

}  // namespace corvane::app::chat
