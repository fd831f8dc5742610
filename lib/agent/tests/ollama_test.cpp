/*
 * Runs the Ollama client against a loopback server that plays back scripted newline-delimited
 * JSON, and compares what comes out as short strings. A test first scripts the reply, then sends
 * one request through a client, drains the stream on the runtime's executor, and only then looks
 * at what the server recorded. Failures before a stream exists carry the prefix "call failed: ",
 * while failures inside a stream appear as its last item, "error: ". The remaining tests cover the
 * model id rules, the token estimate used to refuse oversized requests, and the probe that lists a
 * server's models.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/llm/ollama.hpp"
#include "agent/llm/transport.hpp"
#include "agent/tests/fake_peer.hpp"

namespace corvane::agent::llm {
namespace {

using corvane::testing::block_on;
using http::testing::Gate;
using http::testing::LoopbackServer;
using testing::add_route;
using testing::describe_all;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::Recorded;
using testing::Route;

// Matches a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. A
// match is 36 characters long, which the substr lengths further down rely on.
constexpr const char* uuid_re = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The smallest request that can be sent. Only the "ollama:" prefix is removed for the wire, so the
// colon in "llama3:8b" survives.
LlmRequest simple() {
    LlmRequest r;
    r.model = "ollama:llama3:8b";
    r.messages.push_back(message::User{"hi"});
    return r;
}

// Fixture for one scripted chat reply. The route handler keeps a reference to m_rec and fills it
// from the server's side, so tests lock its mutex before reading the recorded vectors.
class OllamaTest : public ::testing::Test {
protected:
    // Registers the chat route and starts the server, so it runs before config() asks for the URL.
    // With a hold gate, the server sends the first piece and then waits; the same gate must be
    // given to round(), or the wait can only run out.
    void serve(std::vector<std::string> pieces, int status = 200, Gate* hold = nullptr) {
        add_route(m_fake, m_rec,
                  Route{.method = "POST",
                        .path = "/api/chat",
                        .status = status,
                        .content_type = "application/x-ndjson",
                        .pieces = std::move(pieces),
                        .hold_after_first = hold});
        m_fake.start();
    }
    // The doubled slash at the end of the base URL is deliberate: requests must still arrive at
    // "/api/chat".
    OllamaConfig config(std::uint32_t num_ctx = 16384) {
        return OllamaConfig{.base_url = m_fake.url("//"), .keep_alive = "15m", .num_ctx = num_ctx};
    }
    // Sends one request and returns its outcome as strings: a single "call failed: " entry, or one
    // entry for each stream item. The lambda's captures refer to this call's parameters, which is
    // sound because block_on does not return before the coroutine is done, and the closure itself
    // lives until the end of the full expression. The stream is a local of the coroutine, so it is
    // gone before the client is.
    std::vector<std::string> round(OllamaClient c, LlmRequest request = simple(), Gate* on_first = nullptr) {
        return block_on(m_rt.executor(), [&]() -> asio::awaitable<std::vector<std::string>> {
            auto stream = co_await c.messages(std::move(request));
            if (!stream) co_return std::vector<std::string>{"call failed: " + stream.error().message()};
            co_return describe_all(co_await testing::drain(**stream, on_first));
        }());
    }

    LoopbackServer m_fake;
    Recorded m_rec;
    rt::Runtime m_rt{2, 1};
};

// The pieces cut the data at awkward places: "\xC3" and "\xA9" are the two bytes of one character
// sent in separate writes, lines end in CRLF, blank lines lie between chunks, and the final chunk
// has no newline at all. The character must come out whole, in a single delta.
TEST_F(OllamaTest, DeltasArriveAsSentAcrossSplitLinesAndCharacters) {
    Gate first;
    serve({"{\"message\":{\"content\":\"caf\"}}\r\n", "{\"message\":{\"content\":\"\xC3",
           "\xA9\"}}\r\n\r\n   \n", R"({"done":true,"prompt_eval_count":120,"eval_count":9})"},
          200, &first);
    // drain() opens the gate when it sees the first text delta. A client that collected the whole
    // reply before yielding would leave the server waiting until its wait ran out, which sets
    // gate_timed_out. The counts 120 and 9 land in the uncached input and output places.
    EXPECT_THAT(round(OllamaClient(config()), simple(), &first),
                ElementsAre("text: caf", "text: \xC3\xA9", "completed: 120/0/0/9"));
    EXPECT_FALSE(m_rec.gate_timed_out);
    std::lock_guard lock(m_rec.mutex);
    EXPECT_EQ(m_rec.paths[0], "/api/chat") << "trailing slashes are dropped";
}

// Pins the request byte for byte, with keys in sorted order at each level. Tool arguments travel
// as a JSON object here, not as a string, and an empty tool list is still sent as "tools":[].
TEST_F(OllamaTest, BodyCarriesOptionsAndToolNames) {
    serve({R"({"done":true})"});
    LlmRequest r = simple();
    r.system = SystemPromptInput{SystemPromptInput::Plain{"sys"}};
    // Two calls share the id "x1" so that the lookup of a result's tool name is visible: the later
    // call wins and the result is labelled "read_scrollback", not "old".
    r.messages.push_back(
        message::AssistantWithTools{"t",
                                    {ToolUseBlock{"x1", "old", Json::object()},
                                     ToolUseBlock{"x1", "read_scrollback", Json{{"b", 1}, {"a", 2}}}}});
    r.messages.push_back(message::ToolResult{"x1", "out", false});
    // No call has this id, so the message goes out without "tool_name". Its error flag does not
    // show in the body either.
    r.messages.push_back(message::ToolResult{"unknown", "out", true});
    r.tools = std::vector<ToolSchema>{};
    r.max_tokens = 100;
    EXPECT_THAT(round(OllamaClient(config()), r), ElementsAre("completed: 0/0/0/0"));
    std::lock_guard lock(m_rec.mutex);
    EXPECT_EQ(
        m_rec.bodies[0],
        R"({"keep_alive":"15m","messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"},)"
        R"({"content":"t","role":"assistant","tool_calls":[{"function":{"arguments":{},"name":"old"},"id":"x1"},)"
        R"({"function":{"arguments":{"a":2,"b":1},"name":"read_scrollback"},"id":"x1"}]},)"
        R"({"content":"out","role":"tool","tool_call_id":"x1","tool_name":"read_scrollback"},)"
        R"({"content":"out","role":"tool","tool_call_id":"unknown"}],"model":"llama3:8b",)"
        R"("options":{"num_ctx":16384,"num_predict":100},"stream":true,"tools":[]})");
}

// Arguments may be an object, a string holding an object, or absent, which gives {}. A missing or
// empty id is replaced by a generated one, while a given id is kept. The empty content yields no
// text item, hence four items: three calls and the completion.
TEST_F(OllamaTest, ToolCallsAndArgumentForms) {
    serve(
        {R"({"message":{"content":"","tool_calls":[{"function":{"name":"a","arguments":"{\"k\":1}"}},)"
         R"({"id":"","function":{"name":"b"}},{"id":"given","function":{"name":"c","arguments":{"z":[1]}}}]}})"
         "\n",
         R"({"done":true,"eval_count":3})"});
    auto items = round(OllamaClient(config()));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_THAT(items[0], MatchesRegex(std::string("tool: ollama_") + uuid_re + R"( a \{"k":1\})"));
    EXPECT_THAT(items[1], MatchesRegex(std::string("tool: ollama_") + uuid_re + R"( b \{\})"));
    // 49 characters are "tool: ollama_" (13) plus the UUID (36). Cutting there leaves the tool
    // names out, so the comparison fails if both calls got the same id.
    EXPECT_NE(items[0].substr(0, 49), items[1].substr(0, 49));
    EXPECT_EQ(items[2], R"(tool: given c {"z":[1]})");
    EXPECT_EQ(items[3], "completed: 0/0/0/3");
}

// Every case is one reply and the complete list of items it must yield. Items decoded before a
// failure are still delivered, and the error comes last.
TEST_F(OllamaTest, StreamFailuresEndTheStreamWithTheirTexts) {
    struct Case {
        const char* label;
        std::vector<std::string> pieces;
        std::vector<std::string> items;
    };
    // The window in this text is the num_ctx given to the client below. The two "window" cases
    // mark the boundary: 16128 evaluated tokens end in this error, 16127 still complete normally.
    const std::string truncation =
        "error: local model error: context truncation detected: the local model evaluated 16128 tokens of a "
        "16384-token window — earlier conversation (possibly including system instructions) was silently "
        "dropped. "
        "Raise the context window in Settings → Local models, or start a new chat.";
    // Byte positions count from zero within the line: the 23 characters of {"message":{"content":"
    // come first, so the bad byte is number 23. In the case with both "error" and "message", the
    // text "x" must not come out. Garbage after the final chunk has no effect, because reading
    // stops at "done".
    const Case cases[] = {
        {"no final chunk",
         {"{\"message\":{\"content\":\"a\"}}\n"},
         {"text: a", "error: stream ended before a Completed event"}},
        {"error wins over message",
         {R"({"error":"model not found","message":{"content":"x"}})"},
         {"error: local model error: Ollama error: model not found"}},
        {"window full", {R"({"done":true,"prompt_eval_count":16128})"}, {truncation}},
        {"window nearly full", {R"({"done":true,"prompt_eval_count":16127})"}, {"completed: 16127/0/0/0"}},
        {"invalid UTF-8",
         {"{\"message\":{\"content\":\"\xff\"}}\n"},
         {"error: provider returned malformed SSE: invalid UTF-8 in Ollama stream: invalid UTF-8 at byte 23 "
          "of a line"}},
        {"not a chunk",
         {"[1]\n"},
         {"error: provider returned malformed SSE: ollama chunk: expected a JSON object"}},
        {"duplicate key",
         {R"({"done":true,"done":false})"},
         {"error: provider returned malformed SSE: ollama chunk: duplicate field `done`"}},
        {"array string arguments",
         {R"({"message":{"tool_calls":[{"function":{"name":"n","arguments":"[1]"}}]}})"},
         {"error: provider returned malformed SSE: tool_call arguments for n: string payload is not a JSON "
          "object"}},
        {"array arguments",
         {R"({"message":{"tool_calls":[{"function":{"name":"n","arguments":[1,2]}}]}})"},
         {"error: provider returned malformed SSE: tool_call arguments for n: expected object, got [1,2]"}},
        {"lines after the final chunk are not read",
         {"{\"done\":true}\n", "garbage\n"},
         {"completed: 0/0/0/0"}},
    };
    // The pieces differ for each case while path and method stay the same, so each gets its own
    // server and record. The fixture's own server is never started here.
    for (const auto& c : cases) {
        LoopbackServer fake;
        Recorded rec;
        add_route(fake, rec,
                  Route{.method = "POST",
                        .path = "/api/chat",
                        .status = 200,
                        .content_type = "x/y",
                        .pieces = c.pieces,
                        .hold_after_first = nullptr});
        fake.start();
        EXPECT_EQ(
            round(OllamaClient(OllamaConfig{.base_url = fake.url(), .keep_alive = "5m", .num_ctx = 16384})),
            c.items)
            << c.label;
    }
}

// Goes through the ways a call can fail before there is a stream. The HTTP status text includes
// the server's reply, without its final newline.
TEST_F(OllamaTest, CallFailures) {
    serve({"model \"x\" not found\n"}, 404);
    EXPECT_THAT(
        round(OllamaClient(config())),
        ElementsAre("call failed: local model error: Ollama returned HTTP 404: model \"x\" not found"));

    // The URL is taken before the server stops. It keeps its trailing slash, and the message must
    // quote it just as it was configured.
    std::string url = m_fake.url("/");
    m_fake.stop();
    EXPECT_THAT(round(OllamaClient(OllamaConfig{.base_url = url, .keep_alive = "", .num_ctx = 16384})),
                ElementsAre("call failed: local model error: cannot reach Ollama at " + url +
                            " — is `ollama serve` running?"));

    // The built-in server is loopback-only, a configured endpoint may be https anywhere.
    EXPECT_THAT(
        round(OllamaClient(
            OllamaConfig{.base_url = "https://gpu.example", .keep_alive = "", .num_ctx = 16384})),
        ElementsAre(::testing::HasSubstr("refusing non-loopback Ollama base URL `https://gpu.example`")));
    // for_endpoint() takes an HTTP client made for that URL, so the built-in loopback rule does
    // not apply. The endpoint rule does, and it refuses plain HTTP to this host with a different
    // text.
    auto remote = OllamaClient::for_endpoint(
        OllamaConfig{.base_url = "http://10.1.1.1:11434", .keep_alive = "", .num_ctx = 16384},
        endpoint_http_client("http://10.1.1.1:11434", std::nullopt));
    // The server is already stopped by now, so the next check also shows the order: a request that
    // was actually sent would fail with "cannot reach Ollama" instead of the context message.
    EXPECT_THAT(round(std::move(remote)), ElementsAre(::testing::HasSubstr("refusing plain-HTTP endpoint")));

    // num_ctx 1: room 0, every non-empty request is refused before sending.
    EXPECT_THAT(
        round(OllamaClient(OllamaConfig{.base_url = url, .keep_alive = "", .num_ctx = 1})),
        ElementsAre(::testing::StartsWith("call failed: context window exceeded: conversation ≈4 tokens")));
}

// The guarded clients go straight to the server even when the environment
// names a proxy; the recording proxy must see no traffic.
TEST_F(OllamaTest, EnvironmentProxySeesNoTraffic) {
    // Counts each request and answers 502 before any routing, so traffic that went astray would
    // show both in the counter and in the results.
    LoopbackServer proxy;
    std::atomic<int> proxied = 0;
    proxy.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
        ++proxied;
        res.status = 502;
        return httplib::Server::HandlerResponse::Handled;
    });
    proxy.start();
    serve({R"({"message":{"content":"ok"}})"
           "\n",
           R"({"done":true})"});
    // Both spellings are set because the variables are read in either case. The no_proxy variables
    // are cleared since an exemption for loopback there would let the test pass without proving
    // anything.
    for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        ::setenv(var, proxy.url().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto items = round(OllamaClient(config()));
    // The 404 must come from the fake itself; through the proxy it would be a 502.
    auto probed = block_on(m_rt.executor(), probe(m_fake.url()));
    // The environment belongs to the whole process, so the variables go before the checks and
    // before later tests run.
    for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        ::unsetenv(var);
    EXPECT_THAT(items, ElementsAre("text: ok", "completed: 0/0/0/0"));
    EXPECT_EQ(probed.error(), "Ollama returned HTTP 404") << "the fake has no /api/version";
    EXPECT_EQ(proxied, 0);
}

// An endpoint id splits at its first slash, so "lab/library/qwen2.5:7b" gives "lab" and
// "library/qwen2.5:7b". If either half is empty, the id does not parse and wire_model_name returns
// it unchanged. Cloud models are recognised by how the id ends, in any letter case: "GLM:CLOUD"
// counts, "mycloud:latest" and "x:cloudy" do not.
TEST(OllamaModelIds, Table) {
    EXPECT_TRUE(is_local_model("ollama:"));
    EXPECT_TRUE(is_local_model("endpoint:"));
    EXPECT_FALSE(is_local_model("claude-sonnet"));
    EXPECT_EQ(wire_model_name("ollama:"), "");
    EXPECT_EQ(parse_endpoint_model("endpoint:"), std::nullopt);
    EXPECT_EQ(parse_endpoint_model("endpoint:lab/library/qwen2.5:7b"),
              (std::pair<std::string, std::string>{"lab", "library/qwen2.5:7b"}));
    for (const char* id : {"endpoint:/m", "endpoint:lab/", "endpoint://x"}) {
        EXPECT_EQ(parse_endpoint_model(id), std::nullopt) << id;
        EXPECT_EQ(wire_model_name(id), id);
    }
    for (const char* cloud : {"gpt-oss:120b-cloud", "GLM:CLOUD", "cloud"})
        EXPECT_TRUE(is_cloud_model(cloud)) << cloud;
    for (const char* local : {"llama3:8b", "mycloud:latest", "x:cloudy"})
        EXPECT_FALSE(is_cloud_model(local)) << local;
}

// The estimate is a count of characters divided by four, with 16 added for each message. Tool
// names, ids, arguments as dumped JSON, and tool schemas all count.
TEST(EstimateRequestTokens, CountsEveryPart) {
    LlmRequest r;
    r.system = SystemPromptInput{SystemPromptInput::Sections{{"abc", true}}};  // "abc\n\n": 5
    r.messages.push_back(message::User{std::string(11, 'u')});                 // 16 + 11
    r.messages.push_back(
        message::AssistantWithTools{std::nullopt, {ToolUseBlock{"id", "nm", Json{{"a", 1}}}}});  // 16+2+2+7
    r.messages.push_back(message::ToolResult{"id", "xyz", false});                               // 16 + 2 + 3
    r.tools = std::vector<ToolSchema>{{"t", "dd", Json::object()}};                              // 1 + 2 + 2
    // The sum is 85, and integer division rounds it down to 21.
    EXPECT_EQ(estimate_request_tokens(r), (5 + 27 + 27 + 21 + 5) / 4);
}

// Fixture for the probe. Unlike serve() above, route() does not start the server, so a test can
// add several routes and must call start() itself.
class ProbeTest : public ::testing::Test {
protected:
    void route(std::string method, std::string path, int status, std::string body) {
        add_route(m_fake, m_rec,
                  Route{.method = std::move(method),
                        .path = std::move(path),
                        .status = status,
                        .content_type = "application/json",
                        .pieces = {std::move(body)},
                        .hold_after_first = nullptr});
    }
    std::expected<OllamaProbe, std::string> run_probe(std::string url) {
        return block_on(m_rt.executor(), probe(std::move(url)));
    }

    LoopbackServer m_fake;
    Recorded m_rec;
    rt::Runtime m_rt{2, 1};
};

// The version is requested first, then the model list, then "/api/show" for tool support. A
// missing size becomes 0. The cloud model is moved to its own list and does not appear among the
// local ones.
TEST_F(ProbeTest, ListsModelsCloudModelsAndToolSupport) {
    route("GET", "/api/version", 200, R"({"version":"0.6.1"})");
    route(
        "GET", "/api/tags", 200,
        R"({"models":[{"name":"llama3:8b","size":42},{"name":"gpt-oss:120b-cloud"},{"name":"qwen3:4b"},{"name":"gone"}]})");
    // Registered directly on the server, so these requests are not recorded and the path check
    // below sees only the two GETs. "Tools" with a capital does not count as tool support, and the
    // 404 for "gone" leaves that model listed without tools instead of failing the probe.
    m_fake.server().Post("/api/show", [](const httplib::Request& req, httplib::Response& res) {
        if (req.body.find("llama3") != std::string::npos)
            res.set_content(R"({"capabilities":["completion","tools"]})", "application/json");
        else if (req.body.find("qwen3") != std::string::npos)
            res.set_content(R"({"capabilities":["Tools","vision"]})", "application/json");
        else
            res.status = 404;
    });
    m_fake.start();
    auto p = run_probe(m_fake.url("/"));
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->version, "0.6.1");
    EXPECT_THAT(p->models,
                ElementsAre(OllamaModelInfo{"llama3:8b", 42, true}, OllamaModelInfo{"qwen3:4b", 0, false},
                            OllamaModelInfo{"gone", 0, false}));
    EXPECT_THAT(p->cloud_models, ElementsAre("gpt-oss:120b-cloud"));
    std::lock_guard lock(m_rec.mutex);
    EXPECT_THAT(m_rec.paths, ElementsAre("/api/version", "/api/tags"));
}

// Any failure in the version or list request fails the whole probe with a text, unlike a failed
// "/api/show".
TEST_F(ProbeTest, Failures) {
    // The prefixes let one server play three: the probe appends its paths to the base URL's own
    // path. Under "/c" the version is valid, so the probe gets as far as the list and fails there.
    route("GET", "/a/api/version", 200, R"({"v":"1"})");
    route("GET", "/b/api/version", 500, "boom");
    route("GET", "/c/api/version", 200, R"({"version":"1"})");
    route("GET", "/c/api/tags", 200, R"({"models":[{"size":1}]})");
    m_fake.start();
    EXPECT_EQ(run_probe(m_fake.url("/a")).error(),
              "unexpected Ollama response shape: missing field `version`");
    EXPECT_EQ(run_probe(m_fake.url("/b")).error(), "Ollama returned HTTP 500");
    EXPECT_EQ(run_probe(m_fake.url("/c")).error(), "unexpected Ollama response shape: missing field `name`");
    EXPECT_EQ(run_probe("http://192.168.1.10:11434").error(),
              "refusing non-loopback Ollama base URL `http://192.168.1.10:11434` — the built-in Ollama "
              "integration is "
              "loopback-only (add a custom endpoint for a remote server)");
    std::string url = m_fake.url("/");
    m_fake.stop();
    EXPECT_EQ(run_probe(url).error(), "cannot reach Ollama at " + url + " — is `ollama serve` running?");
}

}  // namespace
}  // namespace corvane::agent::llm
