/*
 * Builds the Anthropic messages request from an LlmRequest and turns the event stream that answers
 * it into LlmItems. CorvaneCloudAnthropic::messages builds the body, awaits the client, and hands
 * the response to a stream that wraps AnthropicStreamParser. There poll takes one server-sent
 * event at a time from m_feed and lets handle_event decide whether it yields an item. Tool input
 * arrives in pieces and waits in m_pending under its block index until that block stops, while
 * token counts collect in m_usage until message_stop reports them.
 */
#include "agent/llm/relay_messages.hpp"

#include <fmt/format.h>

#include "agent/llm/wire.hpp"
#include "core/log.hpp"

namespace corvane::agent::llm {

namespace {

// Used when the request sets no limit, because the messages format requires max_tokens in each
// request.
constexpr std::uint32_t default_max_tokens = 4096;

Json ephemeral() {
    return Json{{"type", "ephemeral"}};
}

Json text_block(const std::string& text) {
    return Json{{"text", text}, {"type", "text"}};
}

// The prompt cache's breakpoint goes on the latest user turn, so that the
// whole conversation before it is read from the cache next round.
void mark_last_user_message(Json& messages) {
    // Tool results also travel under the user role, so the turn found here may hold tool results
    // instead of typed text.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if ((*it)["role"] != "user") continue;
        Json& content = (*it)["content"];
        // A plain string has no place for cache_control, so it first becomes an array with a
        // single text block.
        if (content.is_string()) content = Json::array({text_block(content.get<std::string>())});
        if (content.is_array() && !content.empty() && content.back().is_object())
            content.back()["cache_control"] = ephemeral();
        // Only the latest user turn is tried: if its content can't carry the mark, no earlier turn
        // gets it instead.
        return;
    }
}

}  // namespace

// Consecutive User and ToolResult messages gather in `pending` and leave as one user turn, so the
// results of parallel tool calls stay together after the assistant turn that asked for them. For
// example, Assistant-with-tools, ToolResult, ToolResult, User becomes two entries: one assistant
// turn, then one user turn with three blocks.
Json anthropic_messages(const std::vector<LlmMessage>& messages) {
    Json out = Json::array();
    Json pending = Json::array();
    auto flush_user = [&] {
        if (pending.empty()) return;
        const Json& only = pending.front();
        const auto text = only.find("text");
        // A lone text block is shortened to a plain string. A lone tool_result fails the type test
        // and keeps the array form.
        if (pending.size() == 1 && only.value("type", "") == "text" && text != only.end() &&
            text->is_string())
            out.push_back({{"content", *text}, {"role", "user"}});
        else
            out.push_back({{"content", std::move(pending)}, {"role", "user"}});
        // The string branch only copies the text out of `pending`, so without this reset the same
        // block would be sent again with the next user turn.
        pending = Json::array();
    };
    for (const auto& m : messages) {
        std::visit(
            [&](const auto& msg) {
                using T = std::decay_t<decltype(msg)>;
                if constexpr (std::is_same_v<T, message::User>) {
                    pending.push_back(text_block(msg.text));
                } else if constexpr (std::is_same_v<T, message::ToolResult>) {
                    pending.push_back({{"content", msg.content},
                                       {"is_error", msg.is_error},
                                       {"tool_use_id", msg.tool_use_id},
                                       {"type", "tool_result"}});
                } else if constexpr (std::is_same_v<T, message::Assistant>) {
                    // The gathered user blocks came earlier in the conversation, so they must be
                    // written before this assistant turn.
                    flush_user();
                    out.push_back({{"content", msg.text}, {"role", "assistant"}});
                } else {
                    flush_user();
                    Json blocks = Json::array();
                    // The service rejects empty text blocks, so a turn that only calls tools
                    // carries just its tool_use blocks.
                    if (msg.text && !msg.text->empty()) blocks.push_back(text_block(*msg.text));
                    for (const auto& use : msg.tool_uses)
                        blocks.push_back(
                            {{"id", use.id}, {"input", use.input}, {"name", use.name}, {"type", "tool_use"}});
                    out.push_back({{"content", std::move(blocks)}, {"role", "assistant"}});
                }
            },
            m);
    }
    // A conversation normally ends on a user turn, with no assistant message after it to trigger
    // the flush; without this call those last blocks would be lost.
    flush_user();
    return out;
}

// No prompt gives nullopt, and the caller then leaves the key out. A plain prompt becomes a
// string, and sections become an array of text blocks so that each can carry its own cache mark.
// If every section is empty the result is an empty array, not nullopt.
std::optional<Json> anthropic_system_field(const std::optional<SystemPromptInput>& system) {
    if (!system) return std::nullopt;
    if (const auto* plain = std::get_if<SystemPromptInput::Plain>(&system->value)) return Json(plain->text);
    Json blocks = Json::array();
    for (const auto& section : std::get<SystemPromptInput::Sections>(system->value)) {
        if (section.text.empty()) continue;
        Json block = text_block(section.text);
        if (section.cacheable) block["cache_control"] = ephemeral();
        blocks.push_back(std::move(block));
    }
    return blocks;
}

Json anthropic_tools(const std::vector<ToolSchema>& tools) {
    Json out = Json::array();
    for (const auto& t : tools)
        out.push_back({{"description", t.description}, {"input_schema", t.input_schema}, {"name", t.name}});
    return out;
}

cloud_client::RequestBody build_anthropic_body(const LlmRequest& request,
                                               const std::optional<core::SecretString>& byok_key) {
    Json messages = anthropic_messages(request.messages);
    // The mark has to be set before `messages` is moved into the body below. Requests without
    // tools get no mark here, though cacheable system sections still carry theirs.
    if (request.tools) mark_last_user_message(messages);
    Json body = {
        {"max_tokens", request.max_tokens.value_or(default_max_tokens)},
        {"messages", std::move(messages)},
        {"model", request.model},
        {"stream", true},
    };
    if (auto system = anthropic_system_field(request.system)) body["system"] = std::move(*system);
    if (request.tools) body["tools"] = anthropic_tools(*request.tools);
    return relay::finish_body(body, byok_key);
}

namespace {

LlmItem malformed(std::string detail) {
    return std::unexpected(LlmError::malformed_stream(std::move(detail)));
}

// The result reads the other way round from most: nullopt means success and a string is the error.
// Absent counters count as 0, and `out` is written only after all four have been read, so a
// failure leaves it untouched.
std::optional<std::string> usage_error(const JsonInput& usage, TokenUsage& out) {
    TokenUsage read;
    // `counters` and `keys` are matched by position, so a new counter must go at the same place in
    // both, and the loop bound of 4 must grow with them.
    std::uint64_t* counters[] = {&read.input_uncached, &read.input_cache_write, &read.input_cache_read,
                                 &read.output};
    const char* keys[] = {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens",
                          "output_tokens"};
    for (std::size_t i = 0; i < 4; ++i) {
        auto v = wire::optional_u64(usage, keys[i]);
        if (!v) return v.error();
        *counters[i] = v->value_or(0);
    }
    out = read;
    return std::nullopt;
}

}  // namespace

// Nullopt means the event has nothing for the caller and poll moves on. An item holding an error
// makes poll end the stream, so an error should be returned only when the rest of the answer can't
// be used.
std::optional<LlmItem> AnthropicStreamParser::handle_event(const http::SseEvent& sse) {
    const std::string& name = sse.event;
    // Every record is the event's whole data text; the name says which.
    auto record = [&](std::string_view record_name) -> std::expected<JsonInput, std::string> {
        auto parsed = wire::parse(sse.data);
        if (!parsed) return std::unexpected(parsed.error());
        if (auto ok = relay::expect_record(*parsed, record_name); !ok) return std::unexpected(ok.error());
        return std::move(*parsed);
    };
    auto failed = [&](const std::string& error) { return malformed(fmt::format("{}: {}", name, error)); };

    // Answered before any parsing, so the data of a ping is never examined.
    if (name == "ping") return std::nullopt;
    if (name == "message_start") {
        auto start = record("AnthropicMessageStart");
        if (!start) return failed(start.error());
        auto message = relay::nested_record(*start, "message", "AnthropicMessage", false);
        if (!message) return failed(message.error());
        if (!*message) return failed("missing field `message`");
        auto usage = relay::nested_record(**message, "usage", "AnthropicUsage", false);
        if (!usage) return failed(usage.error());
        TokenUsage read;
        if (*usage)
            if (auto e = usage_error(**usage, read)) return failed(*e);
        // Replaces all the counters, so a start without usage resets them to a default TokenUsage.
        m_usage = read;
        return std::nullopt;
    }
    if (name == "message_delta") {
        auto delta = record("AnthropicMessageDelta");
        if (!delta) return failed(delta.error());
        auto usage = relay::nested_record(*delta, "usage", "AnthropicUsage", true);
        if (!usage) return failed(usage.error());
        if (*usage) {
            TokenUsage read;
            // This call only validates the four counters; `read` is then dropped. Copying it into
            // m_usage would overwrite the input counts from message_start with zeros whenever the
            // delta leaves them out.
            if (auto e = usage_error(**usage, read)) return failed(*e);
            // Read again to tell an absent count from a real 0. The count is a running total, so
            // it replaces the old one: a start with input 100 and output 1, then a delta with
            // output 42, is reported as 100 and 42.
            if (auto output = wire::optional_u64(**usage, "output_tokens"); output && *output)
                m_usage.output = **output;
        }
        return std::nullopt;
    }
    if (name == "message_stop") return LlmItem(event::Completed{m_usage});
    if (name == "content_block_start") {
        auto start = record("AnthropicContentBlockStart");
        if (!start) return failed(start.error());
        auto index = relay::required_u32(*start, "index");
        if (!index) return failed(index.error());
        auto head = relay::nested_record(*start, "content_block", "AnthropicContentBlockHead", false);
        if (!head) return failed(head.error());
        if (!*head) return failed("missing field `content_block`");
        auto type = wire::required_text(**head, "type");
        auto id = wire::optional_text(**head, "id");
        auto tool = wire::optional_text(**head, "name");
        // All three fields are checked before the block type matters, so a badly typed id or name
        // fails the stream even for a text block.
        if (!type) return failed(type.error());
        if (!id) return failed(id.error());
        if (!tool) return failed(tool.error());
        if (*type != "tool_use") return std::nullopt;
        if (!*id) return malformed("tool_use start missing id");
        if (!*tool) return malformed("tool_use start missing name");
        // A second start for the same index replaces the first and discards any input gathered for
        // it.
        m_pending.insert_or_assign(*index, PendingToolUse{std::move(**id), std::move(**tool), {}});
        return std::nullopt;
    }
    if (name == "content_block_delta") {
        auto block = record("AnthropicContentBlockDelta");
        if (!block) return failed(block.error());
        auto index = relay::required_u32(*block, "index");
        if (!index) return failed(index.error());
        auto delta = relay::nested_record(*block, "delta", "AnthropicDelta", false);
        if (!delta) return failed(delta.error());
        if (!*delta) return failed("missing field `delta`");
        auto type = wire::required_text(**delta, "type");
        auto text = wire::optional_text(**delta, "text");
        auto partial = wire::optional_text(**delta, "partial_json");
        if (!type) return failed(type.error());
        if (!text) return failed(text.error());
        if (!partial) return failed(partial.error());
        if (*type == "input_json_delta") {
            auto pending = m_pending.find(*index);
            // One piece is rarely valid JSON by itself, such as `{"path":` followed by `"a"}`, so
            // pieces are joined here and parsed only at content_block_stop. Pieces for an index
            // with no pending tool use are dropped.
            if (pending != m_pending.end() && *partial) pending->second.input += **partial;
            return std::nullopt;
        }
        if (*type == "text_delta" && *text) return LlmItem(event::TextDelta{std::move(**text)});
        return std::nullopt;
    }
    if (name == "content_block_stop") {
        auto stop = record("AnthropicContentBlockStop");
        if (!stop) return failed(stop.error());
        auto index = relay::required_u32(*stop, "index");
        if (!index) return failed(index.error());
        auto pending = m_pending.find(*index);
        // This is the normal way out for text blocks, which were never entered in m_pending.
        if (pending == m_pending.end()) return std::nullopt;
        PendingToolUse use = std::move(pending->second);
        m_pending.erase(pending);
        // A tool called without arguments may send no input pieces, and an empty string isn't
        // valid JSON, so it is read as an empty object.
        auto input = wire::parse(use.input.empty() ? std::string_view("{}") : std::string_view(use.input));
        if (!input)
            return malformed(
                fmt::format("tool_use input JSON for {}: {}: {}", use.name, input.error(), use.input));
        return LlmItem(event::ToolUse{ToolUseBlock{std::move(use.id), std::move(use.name), Json(*input)}});
    }
    if (name == "error") return LlmItem(std::unexpected(LlmError::relay_error_event(sse.data)));
    // An unknown event is logged and skipped, so event types added by the service don't break a
    // running answer.
    CORVANE_LOG_WARN("agent::llm::anthropic", "unhandled Anthropic event type", field("event", name));
    return std::nullopt;
}

// Returns at most one item per call and keeps taking events until one yields an item or the feed
// needs more bytes. An error is handed out once; m_finished then makes every later call return
// Ended.
relay::Poll AnthropicStreamParser::poll() {
    if (m_finished) return relay::Ended{};
    for (;;) {
        auto taken = m_feed.take();
        if (std::holds_alternative<relay::NeedMore>(taken)) return relay::NeedMore{};
        if (auto* failure = std::get_if<relay::SseFeed::Failed>(&taken)) {
            m_finished = true;
            return malformed(fmt::format("event-stream error: {}", failure->detail));
        }
        if (std::holds_alternative<relay::SseFeed::BodyEnd>(taken)) {
            m_finished = true;
            // The body's end is normal only after message_stop was seen. Otherwise the answer was
            // cut off, and the caller gets an error instead of a silent end.
            if (m_completed) return relay::Ended{};
            return LlmItem(std::unexpected(LlmError::stream_ended_early()));
        }
        auto item = handle_event(std::get<http::SseEvent>(taken));
        if (!item) continue;
        // Completed does not set m_finished: polling goes on until the body ends, and m_completed
        // makes that end a normal one.
        if (!*item)
            m_finished = true;
        else if (std::holds_alternative<event::Completed>(**item))
            m_completed = true;
        return std::move(*item);
    }
}

std::unique_ptr<LlmStream> parse_anthropic_stream(http::Response body) {
    return std::make_unique<relay::RelayStream<AnthropicStreamParser>>(std::move(body));
}

// The returned error covers only a request that got no response to read. Failures later in the
// body arrive as items from the stream.
asio::awaitable<std::expected<std::unique_ptr<LlmStream>, LlmError>> CorvaneCloudAnthropic::messages(
    LlmRequest request) {
    cloud_client::RequestBody body = build_anthropic_body(request, m_byok_key);
    auto response = co_await m_client->messages_stream(std::move(body));
    if (!response) co_return std::unexpected(LlmError::cloud(std::move(response.error())));
    co_return parse_anthropic_stream(std::move(*response));
}

}  // namespace corvane::agent::llm
