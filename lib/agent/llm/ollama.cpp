/*
 * Speaks to an Ollama server in two ways: it runs a chat request as a stream of events, and it
 * probes which models are installed. For a chat, messages checks the address and the window, posts
 * the body and hands the reply to OllamaStream. Each next call there pulls from the queue, then
 * from parsed lines, then from the network, while handle_ollama_line turns a line into queued
 * events. One num_ctx serves the window check, the request's options and the truncation check, so
 * the three must not drift apart.
 */
#include "agent/llm/ollama.hpp"

#include <algorithm>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "agent/llm/local_http.hpp"
#include "agent/llm/transport.hpp"
#include "agent/llm/wire.hpp"
#include "http/ndjson.hpp"

namespace corvane::agent::llm {

namespace {
constexpr std::string_view ollama_prefix = "ollama:";
constexpr std::string_view endpoint_prefix = "endpoint:";

// Setting bit 0x20 turns "A" (0x41) into "a" (0x61). The range test leaves other bytes alone,
// UTF-8 sequences included, and the result doesn't depend on the locale.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    return out;
}

std::string dump_body(const Json& body) {
    // Invalid UTF-8, which tool output can contain, is replaced with U+FFFD here, where a plain
    // dump would throw and lose the request.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

bool is_local_model(std::string_view id) {
    // Tests the prefix alone: "endpoint:x" counts as local although parse_endpoint_model rejects
    // it for having no slash.
    return id.starts_with(ollama_prefix) || id.starts_with(endpoint_prefix);
}

std::optional<std::pair<std::string, std::string>> parse_endpoint_model(std::string_view id) {
    if (!id.starts_with(endpoint_prefix)) return std::nullopt;
    id.remove_prefix(endpoint_prefix.size());
    // The first slash splits, so the model part may hold more of them: "endpoint:box/org/model"
    // gives "box" and "org/model". An empty part on either side, as in "endpoint:/m" or
    // "endpoint:box/", gives nullopt.
    auto slash = id.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == id.size()) return std::nullopt;
    return std::pair{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
}

// "ollama:llama3:8b" becomes "llama3:8b". An id with neither prefix, or an endpoint id that
// doesn't split, is returned whole.
std::string wire_model_name(std::string_view id) {
    if (id.starts_with(ollama_prefix)) return std::string(id.substr(ollama_prefix.size()));
    if (auto parsed = parse_endpoint_model(id)) return parsed->second;
    return std::string(id);
}

bool is_cloud_model(std::string_view name) {
    // Only the part after the last colon decides: "m:120b-cloud" is a cloud model and "cloud:7b"
    // is not. A name without a colon is tested whole.
    auto colon = name.rfind(':');
    std::string tag = lower_ascii(colon == std::string_view::npos ? name : name.substr(colon + 1));
    return tag == "cloud" || tag.ends_with("-cloud");
}

// Counts bytes and takes four of them as one token. The division comes once at the end, so that
// many small parts aren't each rounded down to nothing. One user message of 400 bytes gives (16 +
// 400) / 4 = 104.
std::size_t estimate_request_tokens(const LlmRequest& request) {
    auto json_len = [](const Json& v) -> std::size_t {
        auto text = compact_json(v);
        // A value that can't be written as JSON adds nothing and doesn't fail the estimate.
        return text ? text->size() : 0;
    };
    std::size_t bytes = 0;
    // Measures the flattened text, the same that build_ollama_body sends, so the newlines added
    // between sections count too.
    if (request.system) bytes += request.system->as_plain_text().size();
    for (const auto& m : request.messages) {
        // A flat allowance for each message's role and framing, so that many short messages don't
        // look free.
        bytes += 16;
        std::visit(
            [&](const auto& msg) {
                using T = std::decay_t<decltype(msg)>;
                if constexpr (std::is_same_v<T, message::User> || std::is_same_v<T, message::Assistant>) {
                    bytes += msg.text.size();
                } else if constexpr (std::is_same_v<T, message::AssistantWithTools>) {
                    bytes += msg.text ? msg.text->size() : 0;
                    for (const auto& use : msg.tool_uses)
                        bytes += use.id.size() + use.name.size() + json_len(use.input);
                } else {
                    bytes += msg.tool_use_id.size() + msg.content.size();
                }
            },
            m);
    }
    if (request.tools)
        for (const auto& t : *request.tools)
            bytes += t.name.size() + t.description.size() + json_len(t.input_schema);
    return bytes / 4;
}

// Returns nullopt when the request fits. The budget is nine tenths of the window less the room
// reserved for the answer: a window of 8192 with a reserve of 4096 gives 7372 - 4096 = 3276, so an
// estimate of 3276 passes and 3277 doesn't.
std::optional<LlmError> window_check(const LlmRequest& request, std::uint32_t window, std::uint32_t reserve) {
    // Widened first, because window * 9 would wrap in 32 bits for windows above 477218588.
    const std::uint64_t nine_tenths = static_cast<std::uint64_t>(window) * 9 / 10;
    // The subtraction is unsigned and would wrap to a huge budget if the reserve were the larger,
    // letting every request through.
    const std::uint64_t budget = nine_tenths > reserve ? nine_tenths - reserve : 0;
    const std::size_t estimate = estimate_request_tokens(request);
    if (estimate <= budget) return std::nullopt;
    // Measures the system prompt and tools alone to tell two failures apart. If they fit, the
    // conversation is what is too long and a shorter one can succeed; if not, no conversation fits
    // and only a larger window helps.
    LlmRequest bare;
    bare.system = request.system;
    bare.tools = request.tools;
    const std::size_t instructions = estimate_request_tokens(bare);
    if (instructions <= budget) return LlmError::context_window_exceeded(estimate, window);
    // The smallest window whose budget holds the instructions (the answer
    // keeps half a window below twice its size, its full size above), rounded
    // up to a whole KiB of tokens.
    const std::uint64_t answer = request.max_tokens.value_or(4096);
    // With half the window kept for the answer, the budget is 9/10 - 1/2 = 2/5 of it, so the
    // window must be 5/2 of the instructions, rounded up. Instructions of 3000 tokens need 7500.
    const std::uint64_t by_half = (instructions * 5 + 1) / 2;
    // At twice the answer size or more the reserve stops growing, so nine tenths of the window
    // must hold instructions plus answer. For 4000 and 4096, by_half is 10000, not below 8192, so
    // the result is 8096 * 10 / 9 rounded up, 8996.
    const std::uint64_t smallest = by_half < 2 * answer ? by_half : ((instructions + answer) * 10 + 8) / 9;
    // In those two examples, 7500 becomes 8192 and 8996 becomes 9216.
    const std::uint64_t needed = (smallest + 1023) / 1024 * 1024;
    return LlmError::instructions_dont_fit(instructions, window, needed);
}

// Flattens the neutral request into Ollama's chat form; the cacheable marks of system sections
// have no place in it and are lost. num_predict must be the reserve that window_check was given,
// or the answer may not fit in the room kept for it.
Json build_ollama_body(const LlmRequest& request, const OllamaConfig& config, std::uint32_t num_predict) {
    Json messages = Json::array();
    if (request.system)
        messages.push_back({{"content", request.system->as_plain_text()}, {"role", "system"}});
    // A tool result names its tool, found from the call it answers.
    std::vector<std::pair<std::string, std::string>> tool_names;
    // Messages are walked in order and tool_names grows on the way, so a result finds only calls
    // made before it. Without a match the message goes out with no tool_name.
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
                        calls.push_back(
                            {{"function", {{"arguments", use.input}, {"name", use.name}}}, {"id", use.id}});
                        tool_names.emplace_back(use.id, use.name);
                    }
                    // A turn that only called tools still carries content, as an empty string.
                    messages.push_back({{"content", msg.text.value_or("")},
                                        {"role", "assistant"},
                                        {"tool_calls", std::move(calls)}});
                } else {
                    Json out = {
                        {"content", msg.content}, {"role", "tool"}, {"tool_call_id", msg.tool_use_id}};
                    // The last call with this id wins.
                    for (auto it = tool_names.rbegin(); it != tool_names.rend(); ++it)
                        if (it->first == msg.tool_use_id) {
                            out["tool_name"] = it->second;
                            break;
                        }
                    messages.push_back(std::move(out));
                }
            },
            m);
    }
    Json body = {
        {"keep_alive", config.keep_alive},
        {"messages", std::move(messages)},
        {"model", wire_model_name(request.model)},
        {"options", {{"num_ctx", config.num_ctx}, {"num_predict", num_predict}}},
        {"stream", true},
    };
    // No tool list means no "tools" member, while a list that is present but empty is sent as an
    // empty array.
    if (request.tools) body["tools"] = detail::function_tools(*request.tools);
    return sorted_json(body);
}

namespace {

// One line of the reply to its events, queued in order.
void handle_ollama_line(const std::string& line, std::uint32_t num_ctx, std::deque<LlmItem>& queue) {
    // Only queues the error. The stream ends when StreamQueue::pop hands it out, after whatever
    // was queued ahead of it, so callers return at once and queue nothing more.
    auto fail = [&](std::string detail) {
        queue.push_back(std::unexpected(LlmError::malformed_stream(std::move(detail))));
    };
    auto chunk_error = [&](const std::string& e) { fail(fmt::format("ollama chunk: {}", e)); };
    auto parsed = wire::parse(line);
    if (!parsed) return chunk_error(parsed.error());
    const JsonInput& chunk = *parsed;
    if (!chunk.is_object()) return chunk_error("expected a JSON object");
    auto error = wire::optional_text(chunk, "error");
    auto done = wire::defaulted_bool(chunk, "done", false);
    auto prompt = wire::optional_u64(chunk, "prompt_eval_count");
    auto evals = wire::optional_u64(chunk, "eval_count");
    auto message = wire::member(chunk, "message", true);
    if (!error) return chunk_error(error.error());
    if (!done) return chunk_error(done.error());
    if (!prompt) return chunk_error(prompt.error());
    if (!evals) return chunk_error(evals.error());
    if (!message) return chunk_error(message.error());

    // Read the whole message before acting, so that a malformed chunk yields
    // nothing but its error.
    std::optional<std::string> content;
    struct Call {
        std::optional<std::string> id;
        std::string name;
        // Points into parsed, which lives until the function returns, so the value isn't copied
        // before it is needed. nullptr stands for arguments that are absent or couldn't be read.
        const JsonInput* arguments;
    };
    std::vector<Call> calls;
    if (*message) {
        const JsonInput& msg = **message;
        if (!msg.is_object()) return chunk_error("invalid type for `message`: expected an object");
        auto c = wire::optional_text(msg, "content");
        if (!c) return chunk_error(c.error());
        content = *c;
        auto tc = wire::member(msg, "tool_calls", true);
        if (!tc) return chunk_error(tc.error());
        if (*tc) {
            if (!(*tc)->is_array()) return chunk_error("invalid type for `tool_calls`: expected an array");
            for (const auto& entry : **tc) {
                if (!entry.is_object())
                    return chunk_error("invalid type for a tool call: expected an object");
                auto id = wire::optional_text(entry, "id");
                if (!id) return chunk_error(id.error());
                auto fn = wire::member(entry, "function", false);
                if (!fn) return chunk_error(fn.error());
                if (!*fn) return chunk_error("missing field `function`");
                if (!(*fn)->is_object())
                    return chunk_error("invalid type for `function`: expected an object");
                auto name = wire::required_text(**fn, "name");
                if (!name) return chunk_error(name.error());
                auto args = wire::member(**fn, "arguments", false);
                calls.push_back(Call{*id, *name, args ? *args : nullptr});
            }
        }
    }

    // Looked at only after the chunk's shape has passed, and before its text and calls: a line
    // that carries an error yields nothing else, not even a completion.
    if (*error) {
        queue.push_back(std::unexpected(LlmError::local_model(fmt::format("Ollama error: {}", **error))));
        return;
    }
    // Chunks that only carry tool calls or the final counts often have empty content; skipping it
    // spares the caller empty text events.
    if (content && !content->empty()) queue.push_back(event::TextDelta{std::move(*content)});
    // Argument values are judged here, one call at a time, so a bad second call queues its error
    // behind the chunk's text and its first call.
    for (auto& call : calls) {
        Json input;
        const JsonInput* a = call.arguments;
        // Brings the accepted forms to one JSON object. Absent or null arguments become {}, an
        // object is taken as it is, and a string such as "{\"n\":1}" is parsed once more and must
        // hold an object. A number or an array ends the stream with an error.
        if (!a || a->is_null()) {
            input = Json::object();
        } else if (a->is_object()) {
            input = Json(*a);
        } else if (a->is_string()) {
            auto inner = wire::parse(a->get<std::string>());
            if (!inner || !inner->is_object())
                return fail(fmt::format("tool_call arguments for {}: string payload is not a JSON object",
                                        call.name));
            input = Json(*inner);
        } else {
            return fail(
                fmt::format("tool_call arguments for {}: expected object, got {}", call.name, a->dump()));
        }
        // A tool result refers to its call by id, and build_ollama_body finds the tool's name
        // through it. A missing or empty id is therefore replaced with a unique one, so that two
        // calls can't be mixed up.
        std::string id = call.id && !call.id->empty() ? *call.id : "ollama_" + new_uuid_v4();
        queue.push_back(event::ToolUse{ToolUseBlock{std::move(id), std::move(call.name), std::move(input)}});
    }
    // The completion is queued last, because the final line may still carry text or calls that
    // must reach the caller first.
    if (*done) {
        if (*prompt) {
            // A prompt within 256 tokens of the window counts as truncated. With num_ctx at 8192,
            // a count of 7935 gives 8191 and passes, while 7936 reaches 8192 and fails. The clamp
            // keeps a huge count from wrapping round to a small sum.
            std::uint64_t seen = **prompt > UINT64_MAX - 256 ? UINT64_MAX : **prompt + 256;
            if (seen >= num_ctx) {
                queue.push_back(std::unexpected(LlmError::local_context_truncated(
                    fmt::format("context truncation detected: the local model evaluated {} tokens of a "
                                "{}-token window — earlier "
                                "conversation (possibly including system instructions) was silently dropped. "
                                "Raise the context "
                                "window in Settings → Local models, or start a new chat.",
                                **prompt, num_ctx))));
                return;
            }
        }
        // The reply's prompt count goes in as uncached input with both cache counters at zero.
        // Counts that the line leaves out become 0.
        queue.push_back(event::Completed{TokenUsage{prompt->value_or(0), 0, 0, evals->value_or(0)}});
    }
}

// Turns the reply body into events on demand. It reads the network only when the queue and the
// line reader have nothing left, so it parses at most one line ahead of its caller.
class OllamaStream final : public LlmStream {
public:
    OllamaStream(http::Response body, std::uint32_t num_ctx) : m_body(std::move(body)), m_num_ctx(num_ctx) {}

    asio::awaitable<std::optional<LlmItem>> next() override {
        for (;;) {
            // Comes before the finished test, so that events already queued are still handed out.
            if (auto item = m_queue.pop()) co_return item;
            // After an error or the completion, nothing further is read or parsed, even if the
            // body holds more lines.
            if (m_queue.finished()) co_return std::nullopt;
            if (auto line = m_lines.next()) {
                // The queue is empty here, so the events of all earlier lines have been delivered
                // before this error. finish makes the next call return nullopt.
                if (!*line) {
                    m_queue.finish();
                    co_return std::unexpected(LlmError::malformed_stream(
                        line->error().kind() == http::NdjsonError::Kind::invalid_utf8
                            ? fmt::format("invalid UTF-8 in Ollama stream: {}", line->error().message())
                            : fmt::format("ollama chunk: {}", line->error().message())));
                }
                // A line may queue nothing, for example one with empty content that isn't done, so
                // the loop goes round again and doesn't return.
                handle_ollama_line(**line, m_num_ctx, m_queue.items());
                continue;
            }
            // Reached only when no completion was handed out, since that would have finished the
            // queue above. The caller gets stream_ended_early once, then nullopt.
            if (m_body_done) co_return m_queue.end_of_body();
            auto piece = co_await m_body.read_some();
            if (!piece) {
                m_queue.finish();
                co_return std::unexpected(
                    LlmError::local_model(fmt::format("stream error: {}", piece.error().message())));
            }
            // The end of the body isn't yet the end of the stream: m_lines is told, and the loop
            // asks it for a line once more before end_of_body decides.
            if (!*piece) {
                m_body_done = true;
                m_lines.finish();
            } else {
                m_lines.push(**piece);
            }
        }
    }

private:
    http::Response m_body;
    // The window the request asked for, kept for the truncation check on the final line.
    std::uint32_t m_num_ctx;
    http::NdjsonReader m_lines;
    detail::StreamQueue m_queue;
    bool m_body_done = false;
};

}  // namespace

// With remote_allowed false, messages refuses a base URL that loopback_violation objects to.
OllamaClient::OllamaClient(OllamaConfig config)
    : OllamaClient(std::move(config), hardened_client(false, {}), false) {
}

OllamaClient::OllamaClient(OllamaConfig config, http::Client http, bool remote_allowed)
    : m_config(std::move(config)), m_http(std::move(http)), m_remote_allowed(remote_allowed) {
}

// The way to reach a server on another machine: the address is then held to transport_violation
// instead of the loopback rule, and the caller brings the HTTP client.
OllamaClient OllamaClient::for_endpoint(OllamaConfig config, http::Client http) {
    return OllamaClient(std::move(config), std::move(http), true);
}

asio::awaitable<std::expected<std::unique_ptr<LlmStream>, LlmError>> OllamaClient::messages(
    LlmRequest request) {
    // Runs before anything is built or sent, so no part of the conversation goes to an address
    // that the rule refuses.
    auto violation =
        m_remote_allowed ? transport_violation(m_config.base_url) : loopback_violation(m_config.base_url);
    if (violation) co_return std::unexpected(LlmError::local_model(std::move(*violation)));

    std::uint32_t num_ctx = m_config.num_ctx;
    // The answer gets at most half the window, so the prompt keeps the rest: a window of 4096 with
    // no max_tokens gives 2048. The floor of 1 covers a max_tokens of 0 and windows below 2.
    std::uint32_t num_predict =
        std::max<std::uint32_t>(1, std::min(request.max_tokens.value_or(4096), num_ctx / 2));
    // Checked before sending, because the server doesn't refuse a prompt that is too long but
    // drops its beginning, which shows only in the final line's count.
    if (auto too_big = window_check(request, num_ctx, num_predict))
        co_return std::unexpected(std::move(*too_big));

    http::Request post;
    post.method = "POST";
    post.url = fmt::format("{}/api/chat", detail::without_trailing_slashes(m_config.base_url));
    post.headers = {{"Content-Type", "application/json"}};
    post.body = dump_body(build_ollama_body(request, m_config, num_predict));
    auto response = co_await m_http.send(std::move(post));
    if (!response) {
        // A refused connection has its own kind, so callers can tell a server that isn't running
        // from a request that failed later.
        if (response.error().kind() == http::HttpErrorKind::connect)
            co_return std::unexpected(LlmError::local_unreachable(
                fmt::format("cannot reach Ollama at {} — is `ollama serve` running?", m_config.base_url)));
        co_return std::unexpected(
            LlmError::local_model(fmt::format("request to Ollama failed: {}", response.error().message())));
    }
    if (response->status() < 200 || response->status() > 299) {
        std::string text = co_await detail::error_body_text(*response);
        co_return std::unexpected(
            LlmError::local_model(fmt::format("Ollama returned HTTP {}: {}", response->status(), text)));
    }
    // From here the stream owns the response, and later failures arrive as items of the stream and
    // not as this call's error.
    co_return std::make_unique<OllamaStream>(std::move(*response), num_ctx);
}

// The probe.

namespace {

// Fetches and parses one JSON reply, with every failure as a ready text. base_url serves only the
// message, which names the address as the caller gave it.
asio::awaitable<std::expected<JsonInput, std::string>> get_json(const http::Client& http, std::string url,
                                                                const std::string& base_url) {
    http::Request get;
    get.url = std::move(url);
    auto response = co_await http.send(std::move(get));
    if (!response) {
        if (response.error().kind() == http::HttpErrorKind::connect)
            co_return std::unexpected(
                fmt::format("cannot reach Ollama at {} — is `ollama serve` running?", base_url));
        co_return std::unexpected(fmt::format("request to Ollama failed: {}", response.error().message()));
    }
    if (response->status() < 200 || response->status() > 299)
        co_return std::unexpected(fmt::format("Ollama returned HTTP {}", response->status()));
    auto body = co_await response->read_all(detail::max_reply_bytes);
    if (!body)
        co_return std::unexpected(
            fmt::format("unexpected Ollama response shape: {}", body.error().message()));
    auto parsed = wire::parse(*body);
    if (!parsed)
        co_return std::unexpected(fmt::format("unexpected Ollama response shape: {}", parsed.error()));
    co_return std::move(*parsed);
}

// Asks what one model can do. A reply without "capabilities" gives an empty list, while one of the
// wrong type is an error.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> show_capabilities(
    const http::Client& http, std::string_view base, const std::string& name) {
    Json request = {{"model", name}};
    http::Request post;
    post.method = "POST";
    post.url = fmt::format("{}/api/show", base);
    post.headers = {{"Content-Type", "application/json"}};
    post.body = dump_body(request);
    auto response = co_await http.send(std::move(post));
    if (!response)
        co_return std::unexpected(fmt::format("request to Ollama failed: {}", response.error().message()));
    if (response->status() < 200 || response->status() > 299)
        co_return std::unexpected(fmt::format("Ollama returned HTTP {}", response->status()));
    auto body = co_await response->read_all(detail::max_reply_bytes);
    if (!body)
        co_return std::unexpected(fmt::format("unexpected /api/show shape: {}", body.error().message()));
    auto parsed = wire::parse(*body);
    if (!parsed) co_return std::unexpected(fmt::format("unexpected /api/show shape: {}", parsed.error()));
    auto caps = wire::member(*parsed, "capabilities", false);
    if (!caps) co_return std::unexpected(fmt::format("unexpected /api/show shape: {}", caps.error()));
    std::vector<std::string> out;
    if (*caps) {
        if (!(*caps)->is_array())
            co_return std::unexpected(std::string("unexpected /api/show shape: capabilities"));
        for (const auto& c : **caps) {
            if (!c.is_string())
                co_return std::unexpected(std::string("unexpected /api/show shape: capabilities"));
            out.push_back(c.get<std::string>());
        }
    }
    co_return out;
}

}  // namespace

asio::awaitable<std::expected<OllamaProbe, std::string>> probe(std::string base_url) {
    // This check stands here because probe_with makes none of its own; whoever calls that directly
    // must have settled the address first.
    if (auto violation = loopback_violation(base_url)) co_return std::unexpected(std::move(*violation));
    http::Client http = hardened_client(false, std::chrono::seconds(5));
    // Awaited here and not returned as an awaitable, since probe_with holds a reference to the
    // local client, which must live until the probe is done.
    co_return co_await probe_with(http, std::move(base_url));
}

// Asks for the version, then the model list, then each local model's abilities, one request at a
// time. A failure in the first two fails the probe.
asio::awaitable<std::expected<OllamaProbe, std::string>> probe_with(const http::Client& http,
                                                                    std::string base_url) {
    std::string base(detail::without_trailing_slashes(base_url));
    auto shape = [](const std::string& e) { return fmt::format("unexpected Ollama response shape: {}", e); };

    auto version_reply = co_await get_json(http, base + "/api/version", base_url);
    if (!version_reply) co_return std::unexpected(version_reply.error());
    auto version = wire::required_text(*version_reply, "version");
    if (!version) co_return std::unexpected(shape(version.error()));

    auto tags_reply = co_await get_json(http, base + "/api/tags", base_url);
    if (!tags_reply) co_return std::unexpected(tags_reply.error());
    auto models = wire::member(*tags_reply, "models", false);
    if (!models) co_return std::unexpected(shape(models.error()));
    // The whole list is read before any model is asked about, so a malformed entry fails the probe
    // without a single /api/show request.
    std::vector<std::pair<std::string, std::uint64_t>> tags;
    if (*models) {
        if (!(*models)->is_array())
            co_return std::unexpected(shape("invalid type for `models`: expected an array"));
        for (const auto& m : **models) {
            auto name = wire::required_text(m, "name");
            if (!name) co_return std::unexpected(shape(name.error()));
            auto size = wire::defaulted_u64(m, "size", 0);
            if (!size) co_return std::unexpected(shape(size.error()));
            tags.emplace_back(*name, *size);
        }
    }

    OllamaProbe result{.version = *version, .models = {}, .cloud_models = {}};
    for (auto& [name, size] : tags) {
        // Cloud models are reported by name alone, apart from the local ones, and cost no further
        // request.
        if (is_cloud_model(name)) {
            result.cloud_models.push_back(name);
            continue;
        }
        auto caps = co_await show_capabilities(http, base, name);
        // A model whose abilities can't be read is still listed, as one without tools, so one bad
        // answer doesn't hide the others.
        bool tools = caps && std::find(caps->begin(), caps->end(), "tools") != caps->end();
        result.models.push_back(OllamaModelInfo{name, size, tools});
    }
    co_return result;
}

}  // namespace corvane::agent::llm
