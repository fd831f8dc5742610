#pragma once

// The read-only tool dispatcher: lists the open sessions, reads a session's
// buffered output and queries the open captures. Output is redacted by the
// turn's redactor, then filtered, capped and framed before the model sees it.
// The proposing tools are the approval dispatcher's and are refused here.

#include <memory>
#include <string>

#include "agent/capture.hpp"
#include "agent/dispatcher.hpp"
#include "agent/scrollback.hpp"
#include "redact/conversation_redactor.hpp"

namespace corvane::agent {

class DefaultDispatcher : public ToolDispatcher {
public:
    static constexpr std::uint64_t scrollback_cap = 16384;
    static constexpr std::uint64_t capture_cap = 32768;
    static constexpr std::uint64_t max_context_lines = 10;

    DefaultDispatcher(std::shared_ptr<const ScrollbackSource> sessions,
                      std::shared_ptr<redact::SharedConversationRedactor> redactor);

    // Attaches the capture source, replacing any attached before.
    DefaultDispatcher with_captures(std::shared_ptr<const CaptureSource> captures) &&;

    // The turn's envelope mark, carried by every envelope it writes.
    DefaultDispatcher with_envelope_mark(std::string mark) &&;

    // Completes without suspending, except for a capture query, which runs on
    // the blocking pool.
    asio::awaitable<std::expected<ToolResult, AgentError>> dispatch(ToolCall call) override;

    // The same, as a plain call.
    std::expected<ToolResult, AgentError> execute(const ToolCall& call) const;

private:
    std::expected<ToolResult, AgentError> list_sessions() const;
    std::expected<ToolResult, AgentError> read_scrollback(const ReadScrollbackInput& input) const;
    std::expected<ToolResult, AgentError> query_capture(const QueryCaptureInput& input) const;

    std::shared_ptr<const ScrollbackSource> m_sessions;
    std::shared_ptr<redact::SharedConversationRedactor> m_redactor;
    std::shared_ptr<const CaptureSource> m_captures;
    std::string m_mark;
};

}  // namespace corvane::agent
