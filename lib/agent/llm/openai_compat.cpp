/*
 * Turns a provider-neutral request into a chat-completions POST and turns the server-sent events
 * that answer it into text, tool-call and completion items. The client checks the URL and the
 * token window before it sends, then hands the open response to a stream whose next() pulls body
 * pieces through an SSE reader into a queue. Tool calls arrive as fragments, so they wait in a map
 * by index until a finish reason or [DONE] turns them into whole items. Token usage is likewise
 * held back and leaves with the completion item. The model listing is a single bounded reply, read
 * at once.
 */
#include "agent/llm/openai_compat.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "agent/llm/local_http.hpp"
#include "agent/llm/ollama.hpp"
#include "agent/llm/transport.hpp"
#include "agent/llm/wire.hpp"
#include "http/sse.hpp"

namespace corvane::agent::llm {

Json build_openai_compat_body(const LlmRequest& request, std::uint32_t max_tokens) {
    Json messages = Json::array();
    // The system prompt has no field of its own in this format, so it goes first as a message with
    // role system.
    if (request.system)
        messages.push_back({{"content", request.system->as_plain_text()}, {"role", "system"}});
    for (const auto& m : request.messages) {
        std::visit(
            [&](const auto& msg) {
                using T = std::decay_t<decltype(msg)>;
                if constexpr (std::is_same_v<T, message::User>) {
                    messages.push_back({{"content", msg.text}, {"role", "user"}});
                } else if constexpr (std::is_same_v<T, message::Assistant>) {
                    messages.push_back({{"content", msg.text}, {"role", "assistant"}});
                } else if constexpr (std::is_same_v<T, message::AssistantWithTools>) {
                    Json calls = Json::array();
                    for (const auto& use : msg.tool_uses) {
                        // The arguments travel as a string holding JSON, not as a nested object:
                        // an input of {"path":"a"} is sent as "{\"path\":\"a\"}". If the input
                        // cannot be written, "{}" stands in so the field still parses.
                        std::string arguments = compact_json(sorted_json(use.input)).value_or("{}");
                        calls.push_back({{"function", {{"arguments", arguments}, {"name", use.name}}},
                                         {"id", use.id},
                                         {"type", "function"}});
                    }
                    // A turn may consist of tool calls alone; content is then an empty string
                    // rather than missing.
                    messages.push_back({{"content", msg.text.value_or("")},
                                        {"role", "assistant"},
                                        {"tool_calls", std::move(calls)}});
                } else {
                    // A tool result is tied to its call by tool_call_id, which must equal the id
                    // sent in the assistant message's tool_calls.
                    messages.push_back(
                        {{"content", msg.content}, {"role", "tool"}, {"tool_call_id", msg.tool_use_id}});
                }
            },
            m);
    }
    // include_usage asks the server to report token counts within the stream; handle_event keeps
    // them for the completion item.
    Json body = {
        {"max_tokens", max_tokens},
        {"messages", std::move(messages)},
        {"model", wire_model_name(request.model)},
        {"stream", true},
        {"stream_options", {{"include_usage", true}}},
    };
    if (request.tools) body["tools"] = detail::function_tools(*request.tools);
    return sorted_json(body);
}

namespace {

// One tool call under assembly. The id and name stay unset until a fragment brings a non-empty
// one, while the argument text grows piece by piece and need not be valid JSON before
// finalize_pending reads it.
struct PendingCall {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string arguments;
};

class CompatStream final : public LlmStream {
public:
    explicit CompatStream(http::Response body) : m_body(std::move(body)) {}

    // Each round tries the cheapest source first: queued items, then events already buffered, and
    // only then the network. One event may queue several items or none, hence the loop.
    asio::awaitable<std::optional<LlmItem>> next() override {
        for (;;) {
            if (auto item = m_queue.pop()) co_return item;
            if (m_queue.finished()) co_return std::nullopt;
            if (auto ev = m_sse.next()) {
                handle_event(ev->data);
                continue;
            }
            // Checked after the buffered events, so whatever arrived whole before the failure is
            // still delivered. Finishing the queue first makes the failure the last item: the
            // following call returns nullopt.
            if (m_reader_error) {
                m_queue.finish();
                co_return std::unexpected(
                    LlmError::malformed_stream(fmt::format("event-stream error: {}", *m_reader_error)));
            }
            if (m_body_done) co_return m_queue.end_of_body();
            auto piece = co_await m_body.read_some();
            if (!piece) {
                m_reader_error = piece.error().message();
                continue;
            }
            // An empty optional from read_some marks the end of the body. The SSE reader is then
            // told to finish, and the loop goes round again so that an event it still yields is
            // handled before m_body_done ends the stream.
            auto fed = *piece ? m_sse.push(**piece) : m_sse.finish();
            if (!*piece) m_body_done = true;
            if (!fed) m_reader_error = fed.error().message();
        }
    }

private:
    void malformed(std::string detail) {
        m_queue.items().push_back(std::unexpected(LlmError::malformed_stream(std::move(detail))));
    }

    // Decodes one event's data and queues what it yields. Problems are queued as error items
    // instead of being returned, so next() hands them out like other items.
    void handle_event(std::string_view data) {
        auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
        while (!data.empty() && is_space(data.front())) data.remove_prefix(1);
        while (!data.empty() && is_space(data.back())) data.remove_suffix(1);
        if (data.empty()) return;
        // The end marker is not JSON, so it has to be caught before the parse. Flushing here also
        // delivers calls from a server that never sent a finish_reason.
        if (data == "[DONE]") {
            finalize_pending();
            // The flush may have queued an error for a broken call; a completion item must not
            // follow it.
            if (std::any_of(m_queue.items().begin(), m_queue.items().end(),
                            [](const LlmItem& i) { return !i.has_value(); }))
                return;
            m_queue.items().push_back(event::Completed{m_usage});
            return;
        }
        auto chunk_error = [&](const std::string& e) {
            malformed(fmt::format("chat-completions chunk: {}", e));
        };
        auto parsed = wire::parse(data);
        if (!parsed) return chunk_error(parsed.error());
        const JsonInput& chunk = *parsed;
        if (!chunk.is_object()) return chunk_error("expected a JSON object");

        // Decode the whole chunk before acting on it.
        auto error = wire::member(chunk, "error", true);
        auto usage = wire::member(chunk, "usage", true);
        // With null_is_absent false, only a missing `choices` is tolerated, as in a chunk that
        // carries nothing but usage; an explicit null fails the array check below.
        auto choices = wire::member(chunk, "choices", false);
        if (!error) return chunk_error(error.error());
        if (!usage) return chunk_error(usage.error());
        if (!choices) return chunk_error(choices.error());
        std::optional<TokenUsage> new_usage;
        if (*usage) {
            const JsonInput& u = **usage;
            auto prompt = wire::defaulted_u64(u, "prompt_tokens", 0);
            auto completion = wire::defaulted_u64(u, "completion_tokens", 0);
            auto details = wire::member(u, "prompt_tokens_details", true);
            if (!prompt) return chunk_error(prompt.error());
            if (!completion) return chunk_error(completion.error());
            if (!details) return chunk_error(details.error());
            std::uint64_t cached = 0;
            if (*details) {
                auto c = wire::defaulted_u64(**details, "cached_tokens", 0);
                if (!c) return chunk_error(c.error());
                cached = *c;
            }
            // The prompt count includes cached tokens, so they are taken out to avoid counting
            // them twice: prompt 1000 with 800 cached gives 200 and 800. A cached count above the
            // prompt gives 0 instead of wrapping round the unsigned type.
            new_usage = TokenUsage{*prompt > cached ? *prompt - cached : 0, 0, cached, *completion};
        }
        struct ToolDelta {
            std::uint32_t index;
            std::optional<std::string> id, name, arguments;
        };
        struct Choice {
            std::optional<std::string> content;
            std::vector<ToolDelta> tools;
            bool finished;
        };
        std::vector<Choice> decoded;
        if (*choices) {
            if (!(*choices)->is_array()) return chunk_error("invalid type for `choices`: expected an array");
            for (const auto& c : **choices) {
                Choice choice{};
                auto finish = wire::optional_text(c, "finish_reason");
                auto delta = wire::member(c, "delta", false);
                if (!finish) return chunk_error(finish.error());
                if (!delta) return chunk_error(delta.error());
                // Only the presence of a reason matters here, not its text: "stop" and
                // "tool_calls" both end the choice.
                choice.finished = finish->has_value();
                if (*delta) {
                    const JsonInput& d = **delta;
                    if (!d.is_object()) return chunk_error("invalid type for `delta`: expected an object");
                    auto content = wire::optional_text(d, "content");
                    auto calls = wire::member(d, "tool_calls", true);
                    if (!content) return chunk_error(content.error());
                    if (!calls) return chunk_error(calls.error());
                    choice.content = *content;
                    if (*calls) {
                        if (!(*calls)->is_array())
                            return chunk_error("invalid type for `tool_calls`: expected an array");
                        for (const auto& t : **calls) {
                            // A fragment without an index counts as index 0. The UINT32_MAX bound
                            // is what makes the narrowing cast below lossless.
                            auto index = wire::defaulted_u64(t, "index", 0, UINT32_MAX);
                            auto id = wire::optional_text(t, "id");
                            auto fn = wire::member(t, "function", true);
                            if (!index) return chunk_error(index.error());
                            if (!id) return chunk_error(id.error());
                            if (!fn) return chunk_error(fn.error());
                            ToolDelta td{static_cast<std::uint32_t>(*index), *id, {}, {}};
                            if (*fn) {
                                auto name = wire::optional_text(**fn, "name");
                                auto args = wire::optional_text(**fn, "arguments");
                                if (!name) return chunk_error(name.error());
                                if (!args) return chunk_error(args.error());
                                td.name = *name;
                                td.arguments = *args;
                            }
                            choice.tools.push_back(std::move(td));
                        }
                    }
                }
                decoded.push_back(std::move(choice));
            }
        }

        // A reported error wins over the rest of the chunk: its text, tool fragments and usage are
        // dropped. It is reached only if the chunk decoded, so a malformed member is reported in
        // its place.
        if (*error) {
            m_queue.items().push_back(
                std::unexpected(LlmError::local_model(fmt::format("endpoint error: {}", (*error)->dump()))));
            return;
        }
        // A later report replaces the earlier one rather than adding to it.
        if (new_usage) m_usage = *new_usage;
        for (auto& choice : decoded) {
            if (choice.content && !choice.content->empty())
                m_queue.items().push_back(event::TextDelta{std::move(*choice.content)});
            for (auto& td : choice.tools) {
                // The first fragment for an index creates the entry. Later ones often carry an
                // empty or missing id and name, which must not erase the known ones. Arguments are
                // joined in arrival order: {"pa followed by th":"a"} becomes {"path":"a"}.
                PendingCall& call = m_pending[td.index];
                if (td.id && !td.id->empty()) call.id = std::move(td.id);
                if (td.name && !td.name->empty()) call.name = std::move(td.name);
                if (td.arguments) call.arguments += *td.arguments;
            }
            // Runs after this choice's own fragments are merged, since the finishing chunk may
            // carry the last of them.
            if (choice.finished) finalize_pending();
        }
    }

    // Turns the collected calls into items in ascending index order. The map is emptied first, so
    // the second flush at [DONE] does not repeat calls already delivered at a finish_reason. The
    // first bad call queues an error and drops those after it; calls before it stay queued.
    void finalize_pending() {
        auto pending = std::exchange(m_pending, {});
        for (auto& [index, call] : pending) {
            if (!call.name) return malformed("tool_call stream ended without a function name");
            std::string_view text = call.arguments;
            bool blank = std::all_of(text.begin(), text.end(), [](char c) {
                return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
            });
            // A call without parameters may come with no argument text at all; blank text is read
            // as an empty object instead of failing the parse.
            auto parsed = wire::parse(blank ? std::string_view("{}") : text);
            if (!parsed || !parsed->is_object())
                return malformed(fmt::format("tool_call arguments for {}: not a JSON object", *call.name));
            // A call needs an id for its result to refer to, so one is made up when the server
            // sent none.
            std::string id = call.id ? *call.id : "compat_" + new_uuid_v4();
            m_queue.items().push_back(event::ToolUse{ToolUseBlock{std::move(id), *call.name, Json(*parsed)}});
        }
    }

    http::Response m_body;
    http::SseReader m_sse;
    detail::StreamQueue m_queue;
    // Keyed by the delta's index, because later fragments may carry nothing else that identifies
    // their call.
    std::map<std::uint32_t, PendingCall> m_pending;
    TokenUsage m_usage;
    // Set by a failed read or by bytes the SSE reader refuses; next() reports it once the buffered
    // events are used up.
    std::optional<std::string> m_reader_error;
    bool m_body_done = false;
};

std::string connect_failure(const std::string& base_url) {
    return fmt::format("cannot reach the endpoint at {} — is the server running?", base_url);
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<LlmStream>, LlmError>> OpenAiCompatClient::messages(
    LlmRequest request) {
    // Comes before anything else so that neither the conversation nor the token goes to a URL the
    // transport rule refuses.
    if (auto violation = transport_violation(m_config.base_url))
        co_return std::unexpected(LlmError::local_model(std::move(*violation)));

    std::uint32_t window = m_config.context_window;
    // Keeps at most half the window for the answer, and at least one token. With no max_tokens, a
    // window of 32768 reserves 4096 and one of 4096 reserves 2048. The same figure is sent as
    // max_tokens, so the check and the request agree.
    std::uint32_t reserve =
        std::max<std::uint32_t>(1, std::min(window / 2, request.max_tokens.value_or(4096)));
    if (auto too_big = window_check(request, window, reserve)) co_return std::unexpected(std::move(*too_big));

    http::Request post;
    post.method = "POST";
    post.url = fmt::format("{}/chat/completions", detail::without_trailing_slashes(m_config.base_url));
    post.headers = {{"Content-Type", "application/json"}};
    // Invalid UTF-8 in the conversation is written as replacement characters; the default handler
    // would throw out of the coroutine.
    post.body =
        build_openai_compat_body(request, reserve).dump(-1, ' ', false, Json::error_handler_t::replace);
    post.bearer_token = m_config.token;
    auto response = co_await m_http.send(std::move(post));
    if (!response) {
        // A failure to connect has its own error kind, so callers can tell a server that is not
        // running from a request that failed later.
        if (response.error().kind() == http::HttpErrorKind::connect)
            co_return std::unexpected(LlmError::local_unreachable(connect_failure(m_config.base_url)));
        co_return std::unexpected(LlmError::local_model(
            fmt::format("request to the endpoint failed: {}", response.error().message())));
    }
    if (response->status() < 200 || response->status() > 299) {
        std::string text = co_await detail::error_body_text(*response);
        co_return std::unexpected(
            LlmError::local_model(fmt::format("endpoint returned HTTP {}: {}", response->status(), text)));
    }
    // The stream takes over the response, and the body is read only as the caller asks for items.
    co_return std::make_unique<CompatStream>(std::move(*response));
}

// The client is held by reference across suspensions, so the caller must keep it alive until the
// coroutine completes; the URL and token are owned copies.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_models(
    const http::Client& http, std::string base_url, std::optional<core::SecretString> token) {
    http::Request get;
    get.url = fmt::format("{}/models", detail::without_trailing_slashes(base_url));
    get.bearer_token = std::move(token);
    auto response = co_await http.send(std::move(get));
    if (!response) {
        if (response.error().kind() == http::HttpErrorKind::connect)
            co_return std::unexpected(connect_failure(base_url));
        co_return std::unexpected(
            fmt::format("request to the endpoint failed: {}", response.error().message()));
    }
    if (response->status() < 200 || response->status() > 299)
        co_return std::unexpected(fmt::format("endpoint returned HTTP {}", response->status()));
    auto shape = [](const std::string& e) { return fmt::format("unexpected /models response shape: {}", e); };
    // The size limit keeps an endless or huge reply from filling memory; going over it is reported
    // as a shape error.
    auto body = co_await response->read_all(detail::max_reply_bytes);
    if (!body) co_return std::unexpected(shape(body.error().message()));
    auto parsed = wire::parse(*body);
    if (!parsed) co_return std::unexpected(shape(parsed.error()));
    // A reply without `data` gives an empty list, while a null `data` is refused as not being an
    // array.
    auto data = wire::member(*parsed, "data", false);
    if (!data) co_return std::unexpected(shape(data.error()));
    std::vector<std::string> ids;
    if (*data) {
        if (!(*data)->is_array())
            co_return std::unexpected(shape("invalid type for `data`: expected an array"));
        for (const auto& row : **data) {
            // One row without a usable id fails the whole listing, so no partial list is returned.
            auto id = wire::required_text(row, "id");
            if (!id) co_return std::unexpected(shape(id.error()));
            ids.push_back(std::move(*id));
        }
    }
    co_return ids;
}

}  // namespace corvane::agent::llm
