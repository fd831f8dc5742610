#pragma once

// One agent turn: rounds of model request, streamed answer and tool calls,
// from one user message until the model stops calling tools, the user
// cancels, a bound is reached or the model fails. What happens is reported
// as a stream of events, `Finished` last.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "agent/conversation.hpp"
#include "agent/llm/llm.hpp"
#include "agent/tools.hpp"
#include "rt/mpsc.hpp"

namespace corvane::agent {

// The largest tool call input (its JSON) that is run and kept in the
// history; a command is at most 4096 characters, a question a few lines.
inline constexpr std::size_t max_tool_input_bytes = 16384;

struct LoopBounds {
    // Bounds one round's answer, from its opening; arriving items do not
    // extend it.
    std::chrono::nanoseconds stream_timeout{std::chrono::seconds(90)};
    std::uint64_t max_cost_microdollars = 5'000'000;
    std::uint32_t max_rounds = 50;

    // 600 s for ids beginning "ollama:" or "endpoint:" (case-sensitive), else 90 s.
    static LoopBounds for_model(std::string_view model_id);
};

namespace stop_reason {
struct EndTurn {
    friend bool operator==(const EndTurn&, const EndTurn&) = default;
};
struct Checkpoint {
    std::uint32_t rounds = 0;
    std::uint64_t cost_microdollars = 0;
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
struct StreamTimeout {
    friend bool operator==(const StreamTimeout&, const StreamTimeout&) = default;
};
struct UserAborted {
    friend bool operator==(const UserAborted&, const UserAborted&) = default;
};
// The model client failed: its text, and the error behind it for callers that
// tell kinds apart (none where the loop's own task failed).
class ProviderError {
public:
    explicit ProviderError(std::string message, std::optional<llm::LlmError> error = std::nullopt)
        : m_message(std::move(message)), m_error(std::move(error)) {}

    const std::string& message() const noexcept { return m_message; }
    const std::optional<llm::LlmError>& error() const noexcept { return m_error; }
    // The model client's error kind; none where the loop's own task failed.
    std::optional<llm::LlmErrorKind> kind() const {
        return m_error ? std::optional(m_error->kind()) : std::nullopt;
    }

    // Same text, and errors of the same kind.
    friend bool operator==(const ProviderError& a, const ProviderError& b) {
        return a.m_message == b.m_message && a.kind() == b.kind();
    }

private:
    std::string m_message;
    std::optional<llm::LlmError> m_error;
};
}  // namespace stop_reason

using StopReason = std::variant<stop_reason::EndTurn, stop_reason::Checkpoint, stop_reason::StreamTimeout,
                                stop_reason::UserAborted, stop_reason::ProviderError>;

// For logs: the variant's name, with Checkpoint's fields in braces and
// ProviderError's text quoted in parentheses.
std::string debug_text(const StopReason& reason);

namespace loop_event {
struct TextDelta {
    std::string text;
};
struct ToolCall {
    std::string id;
    agent::ToolCall call;
    std::uint32_t round = 0;
};
struct ToolResult {
    std::string id;
    ToolOutcome result;
    std::uint32_t round = 0;
};
struct RoundComplete {
    llm::TokenUsage usage;
    std::uint32_t round = 0;
};
struct Finished {
    StopReason reason;
    llm::TokenUsage usage;
};
}  // namespace loop_event

using AgentLoopEvent = std::variant<loop_event::TextDelta, loop_event::ToolCall, loop_event::ToolResult,
                                    loop_event::RoundComplete, loop_event::Finished>;

// The chat's cancel button, shared with the loop. A signal keeps one permit:
// given while nobody waits, it is stored and ends the next wait at once.
class CancelNotifier {
public:
    void notify();
    // Takes the stored permit, if any.
    bool take();

    // While the returned guard lives, `hook` runs (once) on the next signal,
    // or at once when a permit is already stored. Runs on the signalling
    // thread; it must not block.
    class Watch {
    public:
        Watch(Watch&&) = delete;
        ~Watch();

    private:
        friend class CancelNotifier;
        Watch(CancelNotifier& owner, std::uint64_t id) : m_owner(owner), m_id(id) {}
        CancelNotifier& m_owner;
        std::uint64_t m_id;
    };
    [[nodiscard]] std::unique_ptr<Watch> watch(std::function<void()> hook);

private:
    std::mutex m_mutex;
    bool m_permit = false;
    std::uint64_t m_next_id = 0;
    std::map<std::uint64_t, std::function<void()>> m_hooks;
};

// A tool input read as a call: null counts as an empty object, and a "tool"
// member of the input gives way to the block's name.
std::expected<ToolCall, std::string> parse_tool_call(const llm::ToolUseBlock& block);

using AgentLoopEvents = rt::Mpsc<AgentLoopEvent>::Receiver;

class AgentLoop {
public:
    AgentLoop(Conversation conversation, std::unique_ptr<llm::LlmClient> client,
              std::vector<llm::ToolSchema> tools, std::string model, std::optional<std::uint32_t> max_tokens,
              LoopBounds bounds, std::shared_ptr<CancelNotifier> cancel);

    // Starts the turn as a detached task on `executor` and returns its events;
    // they end after `Finished`. Dropping the receiver does not stop the turn.
    static AgentLoopEvents run(AgentLoop loop, const asio::any_io_executor& executor);

    // The request of the next round: system prompt and pruning recomputed.
    llm::LlmRequest build_request() const;

    // The last event: the reason and the turn's usage totals.
    loop_event::Finished terminate(StopReason reason) &&;

    const Conversation& conversation() const { return m_conversation; }

private:
    asio::awaitable<void> drive(rt::Mpsc<AgentLoopEvent>::Sender events);
    asio::awaitable<StopReason> turn(const rt::Mpsc<AgentLoopEvent>::Sender& events);

    Conversation m_conversation;
    std::unique_ptr<llm::LlmClient> m_client;
    std::vector<llm::ToolSchema> m_tools;
    std::string m_model;
    std::optional<std::uint32_t> m_max_tokens;
    LoopBounds m_bounds;
    std::shared_ptr<CancelNotifier> m_cancel;
};

}  // namespace corvane::agent
