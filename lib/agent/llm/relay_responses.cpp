/*
 * Builds the request for the OpenAI responses format from an LlmRequest and turns the event stream
 * that answers it into LlmItems. CorvaneCloudOpenAI::messages sends the body and wraps the
 * response in a stream around OpenAiStreamParser. Its poll takes events from m_feed, and
 * handle_chunk reads each through read_event into one common RespEvent shape before acting on its
 * type. Function calls collect in m_pending under their item id, move to m_ready when done, and
 * leave through poll before another event is taken.
 */
#include "agent/llm/relay_responses.hpp"

#include <fmt/format.h>

#include "agent/llm/wire.hpp"

namespace corvane::agent::llm {

namespace {

// Writes the value on one line. With the replace handler, invalid UTF-8 turns into replacement
// characters, where the default handler would throw in the middle of building a request.
std::string compact(const Json& value) {
    return sorted_json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The responses format puts name and parameters directly beside the type, not inside a nested
// `function` object.
Json openai_tools(const std::vector<ToolSchema>& tools) {
    Json out = Json::array();
    for (const auto& t : tools)
        out.push_back({{"description", t.description},
                       {"name", t.name},
                       {"parameters", t.input_schema},
                       {"type", "function"}});
    return out;
}

// Each message becomes one or more flat entries in `input`, with no merging of neighbours. An
// assistant turn with text and two tool uses, for example, gives three entries: the text, then two
// function_call items, each tied to its later output by call_id.
cloud_client::RequestBody build_openai_body(const LlmRequest& request,
                                            const std::optional<core::SecretString>& byok_key) {
    Json input = Json::array();
    for (const auto& m : request.messages) {
        std::visit(
            [&](const auto& msg) {
                using T = std::decay_t<decltype(msg)>;
                if constexpr (std::is_same_v<T, message::User>) {
                    input.push_back({{"content", msg.text}, {"role", "user"}});
                } else if constexpr (std::is_same_v<T, message::Assistant>) {
                    input.push_back({{"content", msg.text}, {"role", "assistant"}});
                } else if constexpr (std::is_same_v<T, message::AssistantWithTools>) {
                    // A turn that only calls tools adds no assistant text entry.
                    if (msg.text && !msg.text->empty())
                        input.push_back({{"content", *msg.text}, {"role", "assistant"}});
                    // This format carries arguments as a string of JSON, not as a nested object,
                    // hence the call to compact.
                    for (const auto& use : msg.tool_uses)
                        input.push_back({{"arguments", compact(use.input)},
                                         {"call_id", use.id},
                                         {"name", use.name},
                                         {"type", "function_call"}});
                } else {
                    // The responses format has no error flag on a tool's output.
                    input.push_back({{"call_id", msg.tool_use_id},
                                     {"output", msg.content},
                                     {"type", "function_call_output"}});
                }
            },
            m);
    }
    // With `store` false the service is asked not to keep the response, so nothing can be referred
    // back to later and the input has to carry the conversation itself.
    Json body = {
        {"input", std::move(input)},
        {"model", request.model},
        {"reasoning", {{"effort", "low"}}},
        {"store", false},
        {"stream", true},
    };
    if (request.system) body["instructions"] = request.system->as_plain_text();
    // No default is filled in here: without a limit in the request the key is left out, as this
    // format doesn't require it.
    if (request.max_tokens) body["max_output_tokens"] = *request.max_tokens;
    if (request.tools) body["tools"] = openai_tools(*request.tools);
    return relay::finish_body(body, byok_key);
}

namespace {

// Every field is optional because item kinds differ in what they carry; handle_chunk decides which
// ones a function call can't do without.
struct RespItem {
    std::optional<std::string> type, id, call_id, name, arguments;
};

// An absent counter stays empty here and becomes 0 only when handle_chunk builds the TokenUsage.
struct RespUsage {
    std::optional<std::uint64_t> input_tokens, output_tokens, cached_tokens;
};

// One shape serves all event types. Only `type` is required, so a field that is missing for a
// given type has to be tested before use.
struct RespEvent {
    std::string type;
    std::optional<std::string> delta;
    std::optional<std::string> item_id;
    std::optional<RespItem> item;
    // Present when the event carries a response that has a usage.
    std::optional<RespUsage> usage;
};

// Reads and checks the known fields whatever the event type is, so a badly typed field fails even
// in an event that handle_chunk would ignore.
std::expected<RespEvent, std::string> read_event(std::string_view data) {
    auto parsed = wire::parse(data);
    if (!parsed) return std::unexpected(parsed.error());
    const JsonInput& json = *parsed;
    if (auto ok = relay::expect_record(json, "RespEvent"); !ok) return std::unexpected(ok.error());
    auto type = wire::required_text(json, "type");
    auto delta = wire::optional_text(json, "delta");
    auto item_id = wire::optional_text(json, "item_id");
    auto item = relay::nested_record(json, "item", "RespItem", true);
    auto response = relay::nested_record(json, "response", "RespCompleted", true);
    // Each result must be checked before it is dereferenced below. When several fields are bad,
    // this order settles which error is reported, with `type` first.
    if (!type) return std::unexpected(type.error());
    if (!delta) return std::unexpected(delta.error());
    if (!item_id) return std::unexpected(item_id.error());
    if (!item) return std::unexpected(item.error());
    if (!response) return std::unexpected(response.error());
    RespEvent out{std::move(*type), std::move(*delta), std::move(*item_id), {}, {}};
    if (*item) {
        RespItem read;
        // `fields` and `keys` are matched by position, and the loop bound of 5 must stay equal to
        // their length.
        std::optional<std::string>* fields[] = {&read.type, &read.id, &read.call_id, &read.name,
                                                &read.arguments};
        const char* keys[] = {"type", "id", "call_id", "name", "arguments"};
        for (std::size_t i = 0; i < 5; ++i) {
            auto v = wire::optional_text(**item, keys[i]);
            if (!v) return std::unexpected(v.error());
            *fields[i] = std::move(*v);
        }
        out.item = std::move(read);
    }
    if (*response) {
        // A response without usage leaves out.usage empty, which tells handle_chunk to keep the
        // counts it already has.
        auto usage = relay::nested_record(**response, "usage", "RespUsage", true);
        if (!usage) return std::unexpected(usage.error());
        if (*usage) {
            auto input = wire::optional_u64(**usage, "input_tokens");
            auto output = wire::optional_u64(**usage, "output_tokens");
            auto details =
                relay::nested_record(**usage, "input_tokens_details", "RespInputTokensDetails", true);
            if (!input) return std::unexpected(input.error());
            if (!output) return std::unexpected(output.error());
            if (!details) return std::unexpected(details.error());
            RespUsage read{*input, *output, {}};
            if (*details) {
                auto cached = wire::optional_u64(**details, "cached_tokens");
                if (!cached) return std::unexpected(cached.error());
                read.cached_tokens = *cached;
            }
            out.usage = read;
        }
    }
    return out;
}

}  // namespace

// The result tells poll what to do: monostate means take the next event, a TextDelta is passed on,
// Completion reports the usage, and an LlmError ends the stream. Finished tool calls are not
// returned but queued in m_ready.
OpenAiStreamParser::Handled OpenAiStreamParser::handle_chunk(std::string_view data) {
    auto read = read_event(data);
    if (!read) return LlmError::malformed_stream(fmt::format("responses event: {}: {}", read.error(), data));
    RespEvent& ev = *read;
    // An item without a type compares unequal, so it is treated as something other than a function
    // call.
    const bool function_call = ev.item && ev.item->type == "function_call";

    if (ev.type == "response.output_text.delta") {
        if (ev.delta) return event::TextDelta{std::move(*ev.delta)};
        return std::monostate{};
    }
    if (ev.type == "response.output_item.added") {
        // The key is the item's id, not its call_id, because argument deltas name their target by
        // item_id. An item lacking any of the three fields is not recorded, and its
        // output_item.done event must then supply them.
        if (function_call && ev.item->id && ev.item->call_id && ev.item->name)
            m_pending.insert_or_assign(*ev.item->id, PendingToolCall{*ev.item->call_id, *ev.item->name,
                                                                     ev.item->arguments.value_or("")});
        return std::monostate{};
    }
    if (ev.type == "response.function_call_arguments.delta") {
        // Pieces for an item that was never recorded are dropped; the done event can still bring
        // the full arguments.
        if (ev.item_id && ev.delta)
            if (auto pending = m_pending.find(*ev.item_id); pending != m_pending.end())
                pending->second.arguments += *ev.delta;
        return std::monostate{};
    }
    if (ev.type == "response.output_item.done") {
        if (!function_call) return std::monostate{};
        std::optional<PendingToolCall> pending;
        // The entry leaves m_pending before anything is checked, so it is gone even when the call
        // turns out to be malformed.
        if (ev.item->id) {
            if (auto found = m_pending.find(*ev.item->id); found != m_pending.end()) {
                pending = std::move(found->second);
                m_pending.erase(found);
            }
        }
        // Values recorded when the item was added win over those in the done event, which serve as
        // the fallback when nothing was recorded.
        std::optional<std::string> call_id = pending ? std::optional(pending->call_id) : ev.item->call_id;
        if (!call_id) return LlmError::malformed_stream("responses function_call missing call_id");
        std::optional<std::string> name = pending ? std::optional(pending->name) : ev.item->name;
        if (!name) return LlmError::malformed_stream("responses function_call missing name");
        // Three sources are tried in order: the gathered pieces, the done item's own arguments,
        // then an empty object. With nothing gathered and `{"a":1}` in the done item, the latter
        // is used; if both are empty, the call gets `{}`.
        std::string arguments = "{}";
        if (pending && !pending->arguments.empty())
            arguments = std::move(pending->arguments);
        else if (ev.item->arguments && !ev.item->arguments->empty())
            arguments = std::move(*ev.item->arguments);
        auto input = wire::parse(arguments);
        if (!input)
            return LlmError::malformed_stream(fmt::format("responses function_call arguments ({}): {}: {}",
                                                          *name, input.error(), arguments));
        // Queued, not returned: poll finds it at the top of its next pass, before it takes another
        // event.
        m_ready.push_back(event::ToolUse{ToolUseBlock{std::move(*call_id), std::move(*name), Json(*input)}});
        return std::monostate{};
    }
    // An incomplete response, such as one stopped by the output limit, also counts as a proper
    // end, so text already delivered isn't followed by an error.
    if (ev.type == "response.completed" || ev.type == "response.incomplete") {
        if (ev.usage) {
            // In this format input_tokens includes the cached ones, so they are subtracted to
            // avoid counting them twice: 1000 input with 200 cached gives 800 and 200. The
            // comparison keeps the unsigned subtraction from wrapping to a huge number if cached
            // exceeds input.
            const std::uint64_t cached = ev.usage->cached_tokens.value_or(0);
            const std::uint64_t input = ev.usage->input_tokens.value_or(0);
            m_usage = TokenUsage{input > cached ? input - cached : 0, 0, cached,
                                 ev.usage->output_tokens.value_or(0)};
        }
        return Completion{};
    }
    return std::monostate{};
}

relay::Poll OpenAiStreamParser::poll() {
    for (;;) {
        // Checked before m_finished and before the feed, so a queued tool call goes out ahead of
        // anything that follows it in the stream.
        if (!m_ready.empty()) {
            LlmStreamEvent ready = std::move(m_ready.front());
            m_ready.pop_front();
            return LlmItem(std::move(ready));
        }
        if (m_finished) return relay::Ended{};
        auto taken = m_feed.take();
        if (std::holds_alternative<relay::NeedMore>(taken)) return relay::NeedMore{};
        if (auto* failure = std::get_if<relay::SseFeed::Failed>(&taken)) {
            m_finished = true;
            return LlmItem(std::unexpected(
                LlmError::malformed_stream(fmt::format("event-stream error: {}", failure->detail))));
        }
        const auto* sse = std::get_if<http::SseEvent>(&taken);
        // No event at this point means the body has ended, since the other outcomes were handled
        // above. `[DONE]` is an end marker and not JSON, so it must be caught before handle_chunk
        // tries to parse it.
        if (!sse || sse->data == "[DONE]") {
            m_finished = true;
            // Either kind of end is normal only once a completion was seen; otherwise the caller
            // gets one error and then Ended.
            if (m_completed) return relay::Ended{};
            return LlmItem(std::unexpected(LlmError::stream_ended_early()));
        }
        Handled handled = handle_chunk(sse->data);
        if (auto* text = std::get_if<event::TextDelta>(&handled)) return LlmItem(std::move(*text));
        if (std::holds_alternative<Completion>(handled)) {
            // The parser isn't finished yet: later calls read on to the end marker or the end of
            // the body, which m_completed then makes a normal end.
            m_completed = true;
            return LlmItem(event::Completed{m_usage});
        }
        // A malformed event is final, since m_finished stops any further reading. A monostate
        // matches none of these tests and the loop goes round again.
        if (auto* error = std::get_if<LlmError>(&handled)) {
            m_finished = true;
            return LlmItem(std::unexpected(std::move(*error)));
        }
    }
}

std::unique_ptr<LlmStream> parse_openai_stream(http::Response body) {
    return std::make_unique<relay::RelayStream<OpenAiStreamParser>>(std::move(body));
}

// Only a failure to get a response is returned here; problems inside the body surface later as
// items of the stream.
asio::awaitable<std::expected<std::unique_ptr<LlmStream>, LlmError>> CorvaneCloudOpenAI::messages(
    LlmRequest request) {
    cloud_client::RequestBody body = build_openai_body(request, m_byok_key);
    auto response = co_await m_client->responses_stream(std::move(body));
    if (!response) co_return std::unexpected(LlmError::cloud(std::move(response.error())));
    co_return parse_openai_stream(std::move(*response));
}

}  // namespace corvane::agent::llm
