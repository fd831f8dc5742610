#pragma once

// One turn's view of a chat as the model sees it: the messages so far and
// what the agent needs around them (the dispatcher, the session and capture
// sources, the policy summaries, the turn's redactor and token usage). Large
// old tool results are replaced by short notes in what goes to the model,
// never in the conversation itself.
//
// The conversation is the redaction gate: every tool result, error text,
// answer and user text passes the turn's redactor as it joins, whoever
// produced it. What is recorded is what the model, the chat's events and its
// history see.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/capture.hpp"
#include "agent/dispatcher.hpp"
#include "agent/llm/llm.hpp"
#include "agent/scrollback.hpp"
#include "agent/system_prompt.hpp"
#include "agent/tools.hpp"
#include "redact/conversation_redactor.hpp"

namespace corvane::agent {

// A tool's result, or the error text the model reads instead.
using ToolOutcome = std::variant<ToolResult, std::string>;

namespace conversation_message {
struct User {
    std::string text;
};
struct Assistant {
    std::string text;
};
struct AssistantWithTools {
    std::optional<std::string> text;
    std::vector<llm::ToolUseBlock> tool_uses;
};
struct ToolResult {
    std::string tool_use_id;
    ToolOutcome result;
    // True exactly when `result` is an error text.
    bool is_error = false;
};
}  // namespace conversation_message

using Message = std::variant<conversation_message::User, conversation_message::Assistant,
                             conversation_message::AssistantWithTools, conversation_message::ToolResult>;

class Conversation {
public:
    // Sorts the policies by the vendor's tag text, keeping the given order of
    // equal tags.
    Conversation(std::shared_ptr<ToolDispatcher> dispatcher, std::shared_ptr<const ScrollbackSource> sessions,
                 std::shared_ptr<redact::SharedConversationRedactor> redactor, PolicyList policies);

    // Attaches the capture source, replacing any attached before.
    Conversation with_captures(std::shared_ptr<const CaptureSource> captures) &&;

    // The mark the turn's dispatchers put on their envelopes; the system
    // prompt tells the model to trust only envelopes that carry it.
    Conversation with_envelope_mark(std::string mark) &&;

    void record_assistant_with_tools(std::optional<std::string> text,
                                     std::vector<llm::ToolUseBlock> tool_uses);
    // Records the result as the gate lets it through and returns that: the
    // one form anything downstream may show. A redactor that fails turns the
    // result into its error text.
    const ToolOutcome& record_tool_result(std::string_view tool_use_id, ToolOutcome result);

    // The user's text, through the gate: a pasted secret is no more the
    // model's to read than a device's.
    void record_user(std::string text);

    // Replaces the messages with an earlier history; the user's texts and the
    // tool results pass the gate on the way in.
    void restore(std::vector<Message> messages);

    // One message per entry, oldest first; all but the newest 6 large results
    // of the output-bearing tools replaced by notes. Lists the sessions anew.
    std::vector<llm::LlmMessage> to_llm_messages() const;

    // Built from the sessions and captures open now.
    SystemPrompt system_prompt() const;

    const std::vector<Message>& messages() const { return m_messages; }
    // Totals of the turn; the loop adds each round's usage.
    llm::TokenUsage& usage() { return m_usage; }
    const llm::TokenUsage& usage() const { return m_usage; }

    const std::shared_ptr<ToolDispatcher>& dispatcher() const { return m_dispatcher; }
    const std::shared_ptr<const ScrollbackSource>& sessions() const { return m_sessions; }
    const std::shared_ptr<redact::SharedConversationRedactor>& redactor() const { return m_redactor; }
    const std::shared_ptr<const CaptureSource>& captures() const { return m_captures; }
    const PolicyList& policies() const { return m_policies; }

private:
    ToolOutcome admit(ToolOutcome outcome) const;
    std::string admit_text(std::string text) const;

    std::vector<Message> m_messages;
    std::shared_ptr<ToolDispatcher> m_dispatcher;
    std::shared_ptr<const ScrollbackSource> m_sessions;
    PolicyList m_policies;
    std::shared_ptr<redact::SharedConversationRedactor> m_redactor;
    std::shared_ptr<const CaptureSource> m_captures;
    std::string m_envelope_mark;
    llm::TokenUsage m_usage;
};

}  // namespace corvane::agent
