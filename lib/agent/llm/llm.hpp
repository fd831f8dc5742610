#pragma once

// The provider-neutral model interface: one request per round in, a stream of
// text pieces, whole tool calls and one completion out.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "cloud_client/error.hpp"
#include "core/json.hpp"

namespace corvane::agent::llm {

struct TokenUsage {
    std::uint64_t input_uncached = 0;
    std::uint64_t input_cache_write = 0;
    std::uint64_t input_cache_read = 0;
    std::uint64_t output = 0;

    // Adds counter by counter, saturating at the largest value.
    TokenUsage& operator+=(const TokenUsage& other);
    friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct ToolUseBlock {
    std::string id;
    std::string name;
    Json input;
    friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};

struct ToolSchema {
    std::string name;
    std::string description;
    Json input_schema;
};

struct SystemSection {
    std::string text;
    bool cacheable = false;
};

struct SystemPromptInput {
    struct Plain {
        std::string text;
    };
    using Sections = std::vector<SystemSection>;
    std::variant<Plain, Sections> value;

    // Every section, the last included, ends with an empty line.
    std::string as_plain_text() const;
};

namespace message {
struct User {
    std::string text;
};
struct Assistant {
    std::string text;
};
struct AssistantWithTools {
    std::optional<std::string> text;
    std::vector<ToolUseBlock> tool_uses;
};
struct ToolResult {
    std::string tool_use_id;
    std::string content;
    bool is_error = false;
};
}  // namespace message

using LlmMessage =
    std::variant<message::User, message::Assistant, message::AssistantWithTools, message::ToolResult>;

struct LlmRequest {
    std::string model;
    std::optional<SystemPromptInput> system;
    std::vector<LlmMessage> messages;
    std::optional<std::vector<ToolSchema>> tools;
    std::optional<std::uint32_t> max_tokens;
};

namespace event {
struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ToolUse {
    ToolUseBlock block;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
};
struct Completed {
    TokenUsage usage;
    friend bool operator==(const Completed&, const Completed&) = default;
};
}  // namespace event

using LlmStreamEvent = std::variant<event::TextDelta, event::ToolUse, event::Completed>;

enum class LlmErrorKind {
    cloud,
    malformed_stream,
    stream_ended_early,
    local_model,
    // A local server that refused the connection; shown like local_model.
    local_unreachable,
    // The local server dropped part of the conversation to fit its window; shown like local_model.
    local_context_truncated,
    context_window_exceeded,
    // The window cannot hold even the instructions and an answer.
    instructions_dont_fit,
};

class LlmError {
public:
    // Shown with the cloud error's own text, unchanged.
    static LlmError cloud(cloud_client::Error error) {
        LlmError e{LlmErrorKind::cloud, {}};
        e.m_cloud = std::move(error);
        return e;
    }
    static LlmError malformed_stream(std::string detail) {
        return {LlmErrorKind::malformed_stream, std::move(detail)};
    }
    static LlmError stream_ended_early() { return {LlmErrorKind::stream_ended_early, {}}; }
    static LlmError local_model(std::string detail) { return {LlmErrorKind::local_model, std::move(detail)}; }
    static LlmError local_unreachable(std::string detail) {
        return {LlmErrorKind::local_unreachable, std::move(detail)};
    }
    static LlmError local_context_truncated(std::string detail) {
        return {LlmErrorKind::local_context_truncated, std::move(detail)};
    }
    // An error event inside the relay's stream: malformed, with the event's data
    // as the detail and the code it names.
    static LlmError relay_error_event(std::string data);
    static LlmError context_window_exceeded(std::size_t estimated_tokens, std::uint32_t window) {
        LlmError e{LlmErrorKind::context_window_exceeded, {}};
        e.m_estimated_tokens = estimated_tokens;
        e.m_window = window;
        return e;
    }

    static LlmError instructions_dont_fit(std::size_t instruction_tokens, std::uint32_t window,
                                          std::uint64_t needed) {
        LlmError e{LlmErrorKind::instructions_dont_fit, {}};
        e.m_estimated_tokens = instruction_tokens;
        e.m_window = window;
        e.m_needed = needed;
        return e;
    }

    LlmErrorKind kind() const { return m_kind; }
    const std::string& detail() const { return m_detail; }
    std::size_t estimated_tokens() const { return m_estimated_tokens; }
    std::uint32_t window() const { return m_window; }
    // The cloud client's error of `Cloud`; nullptr for the other kinds.
    const cloud_client::Error* cloud_error() const { return m_cloud ? &*m_cloud : nullptr; }
    std::string message() const;
    // The error code the cloud service or the relayed provider named (the
    // "error" member of a status body, the error type of a stream's error
    // event); empty when none was named.
    std::string service_code() const;

private:
    LlmError(LlmErrorKind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}

    LlmErrorKind m_kind;
    std::string m_detail;
    std::size_t m_estimated_tokens = 0;
    std::uint32_t m_window = 0;
    std::uint64_t m_needed = 0;
    std::optional<cloud_client::Error> m_cloud;
    std::string m_code;
};

using LlmItem = std::expected<LlmStreamEvent, LlmError>;

// One answer. `next` yields items until it returns nullopt; dropping the
// stream closes the connection.
class LlmStream {
public:
    virtual ~LlmStream() = default;
    virtual asio::awaitable<std::optional<LlmItem>> next() = 0;
};

class LlmClient {
public:
    virtual ~LlmClient() = default;
    virtual asio::awaitable<std::expected<std::unique_ptr<LlmStream>, LlmError>> messages(
        LlmRequest request) = 0;
};

// A random UUID version 4, lower-case and hyphenated.
std::string new_uuid_v4();

// Json with every object's members in ascending byte order of their names,
// nested objects included: the wire order of the model request bodies.
Json sorted_json(const Json& value);

// Compact JSON text of a value; nullopt when it cannot be written.
std::optional<std::string> compact_json(const Json& value);

}  // namespace corvane::agent::llm
