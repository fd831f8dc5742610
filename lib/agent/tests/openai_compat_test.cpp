/*
 * Runs the client for OpenAI-compatible endpoints against a loopback server that plays back
 * scripted server-sent events. Most tests share one path: script the events, build a client for
 * the server's URL, run one round on the executor, then compare the described items and the
 * recorded request. Around that path, the tests cover tool calls put together from fragments, the
 * token budget that refuses a request before it is sent, and certificate checks over TLS. Listing
 * an endpoint's models is tested apart from the client, through a free function.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/llm/openai_compat.hpp"
#include "agent/llm/transport.hpp"
#include "agent/tests/fake_peer.hpp"
#include "testing/temp_dir.hpp"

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

// Frames one event: a data line, then the blank line that ends it. Cases that need CRLF or broken
// bytes write their frame by hand.
std::string sse(std::string_view data) {
    return "data: " + std::string(data) + "\n\n";
}

// Fixture for one scripted completion. The routes write into m_rec by reference, so tests lock its
// mutex before they read the vectors.
class OpenAiCompatTest : public ::testing::Test {
protected:
    // The base URL ends in a slash on purpose, while the failure table uses one without; both must
    // reach "/v1/chat/completions". The window sets the token budget, so tests of the budget or
    // the reserve pass a smaller one.
    OpenAiCompatClient client(std::uint32_t window = 32768, std::optional<std::string> token = {}) {
        OpenAiCompatConfig config{.base_url = m_fake.url("/v1/"), .token = {}, .context_window = window};
        if (token) config.token.emplace(std::string_view(*token));
        return OpenAiCompatClient(endpoint_http_client(config.base_url, std::nullopt), std::move(config));
    }

    // Adds the completion route and starts the server, so it has to run before client() reads the
    // URL. A hold gate stops the reply after its first piece until round() is given the same gate
    // and opens it.
    void serve(std::vector<std::string> pieces, int status = 200, Gate* hold = nullptr) {
        add_route(m_fake, m_rec,
                  Route{.method = "POST",
                        .path = "/v1/chat/completions",
                        .status = status,
                        .content_type = "text/event-stream",
                        .pieces = std::move(pieces),
                        .hold_after_first = hold});
        m_fake.start();
    }

    // One round: the call's error, or the stream's items described.
    std::vector<std::string> round(OpenAiCompatClient c, LlmRequest request = simple(),
                                   Gate* on_first = nullptr) {
        // The coroutine refers to the parameters of round(), which stay alive because block_on
        // waits for it to finish. An error from messages() becomes the only entry; otherwise the
        // stream is drained to its end, errors included.
        return block_on(m_rt.executor(), [&]() -> asio::awaitable<std::vector<std::string>> {
            auto stream = co_await c.messages(std::move(request));
            if (!stream) co_return std::vector<std::string>{"call failed: " + stream.error().message()};
            co_return describe_all(co_await testing::drain(**stream, on_first));
        }());
    }

    // The "endpoint:lab/" part is for routing only; the server is sent "qwen2.5:7b" as the model.
    static LlmRequest simple() {
        LlmRequest r;
        r.model = "endpoint:lab/qwen2.5:7b";
        r.messages.push_back(message::User{"show version"});
        return r;
    }

    LoopbackServer m_fake;
    Recorded m_rec;
    rt::Runtime m_rt{2, 1};
};

TEST_F(OpenAiCompatTest, TextDeltasArriveAsSentAndUsageComesFromTheLastUsageChunk) {
    Gate first_delta;
    // Plain and CRLF line ends are mixed, and a comment line stands right before a data line;
    // neither may disturb the events. The usage chunk has no choices and comes after the finish
    // reason, so completion has to wait for [DONE]. Of 100 prompt tokens 80 were cached, which
    // leaves 20 uncached: "20/0/80/7".
    serve({sse(R"({"choices":[{"delta":{"content":"Hel"}}]})"),
           "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\r\n\r\n",
           ": keep-alive\r\n" + sse(R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":7,)"
                                    R"("prompt_tokens_details":{"cached_tokens":80}}})"),
           sse("[DONE]")},
          200, &first_delta);
    auto items = round(client(), simple(), &first_delta);
    // Had the deltas been held back to the end, the fake would still be
    // waiting on the gate and the round would not have seen the rest.
    EXPECT_THAT(items, ElementsAre("text: Hel", "text: lo", "completed: 20/0/80/7"));
    EXPECT_FALSE(m_rec.gate_timed_out);
}

// Compares the body as exact text, so key order matters at every depth: "z" and "a" go in unsorted
// and come out sorted, also inside the nested object. Unlike in Ollama's format, the arguments are
// a string of JSON. An assistant turn without text sends an empty content, and the error flag of
// the tool result does not appear.
TEST_F(OpenAiCompatTest, RequestBodyIsSortedWithReserveAndBearer) {
    serve({sse("[DONE]")});
    LlmRequest r = simple();
    r.system = SystemPromptInput{SystemPromptInput::Sections{{"A", true}, {"B\n", false}}};
    r.messages.push_back(message::AssistantWithTools{
        std::nullopt,
        {ToolUseBlock{"call_1", "read_scrollback", Json{{"z", 1}, {"a", Json{{"y", 2}, {"b", 3}}}}}}});
    r.messages.push_back(message::ToolResult{"call_1", "output", true});
    r.tools = std::vector<ToolSchema>{{"t", "d", Json{{"type", "object"}, {"properties", Json::object()}}}};
    // Far more than the window of 8192 can hold, so the body carries the reserve of 4096 instead.
    r.max_tokens = 100000;
    EXPECT_THAT(round(client(8192, "sk-test"), r), ElementsAre("completed: 0/0/0/0"));
    std::lock_guard lock(m_rec.mutex);
    ASSERT_EQ(m_rec.bodies.size(), 1u);
    EXPECT_EQ(m_rec.paths[0], "/v1/chat/completions");
    EXPECT_EQ(m_rec.authorization[0], "Bearer sk-test");
    // An empty string means the request carried no Accept header.
    EXPECT_EQ(m_rec.accept[0], "");
    EXPECT_EQ(
        m_rec.bodies[0],
        R"({"max_tokens":4096,"messages":[{"content":"A\n\nB\n\n","role":"system"},)"
        R"({"content":"show version","role":"user"},)"
        R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":{\"b\":3,\"y\":2},\"z\":1}",)"
        R"("name":"read_scrollback"},"id":"call_1","type":"function"}]},)"
        R"({"content":"output","role":"tool","tool_call_id":"call_1"}],"model":"qwen2.5:7b","stream":true,)"
        R"("stream_options":{"include_usage":true},"tools":[{"function":{"description":"d","name":"t",)"
        R"("parameters":{"properties":{},"type":"object"}},"type":"function"}]})");
}

// Fragments belong together by index, not by arrival: call 1 starts first, yet call 0 is yielded
// first. For call 1 the pieces {"x" and :1} join into {"x":1}, and the later empty id and name
// must not overwrite "b" and "second". Call 0 never gets an id or arguments, so it receives a
// generated id and {}.
TEST_F(OpenAiCompatTest, ToolCallsAreAssembledFromFragmentsInIndexOrder) {
    serve(
        {sse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"second","arguments":"{\"x\""}}]}}]})"),
         sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"first","arguments":""}}]}}]})"),
         sse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"","function":{"name":"","arguments":":1}"}}]}}]})"),
         sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"), sse("[DONE]")});
    auto items = round(client());
    ASSERT_EQ(items.size(), 3u);
    EXPECT_THAT(
        items[0],
        MatchesRegex(
            R"(tool: compat_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} first \{\})"));
    EXPECT_EQ(items[1], R"(tool: b second {"x":1})");
    EXPECT_EQ(items[2], "completed: 0/0/0/0");
}

// Every case lists all items its stream must yield, so both a lost item and an extra one after the
// error would fail it.
TEST_F(OpenAiCompatTest, StreamFailuresEndTheStreamWithTheirTexts) {
    struct Case {
        const char* label;
        std::vector<std::string> pieces;
        std::vector<std::string> items;
    };
    // Some cases differ only in what ends a tool call. Any finish reason releases the collected
    // calls, even "x", but only [DONE] completes the stream, so closing after the finish is still
    // an error. [DONE] also checks calls still pending, which is where the nameless one fails. The
    // bad byte is number 6 because "data: " takes positions 0 to 5.
    const Case cases[] = {
        {"no [DONE]",
         {sse(R"({"choices":[{"delta":{"content":"a"}}]})")},
         {"text: a", "error: stream ended before a Completed event"}},
        {"finish then close",
         {sse(
             R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"n"}}]},"finish_reason":"x"}]})")},
         {"tool: c n {}", "error: stream ended before a Completed event"}},
        {"error chunk",
         {sse(R"({"error":{"message":"overloaded"},"choices":[{"delta":{"content":"x"}}]})"), sse("[DONE]")},
         {R"(error: local model error: endpoint error: {"message":"overloaded"})"}},
        {"null delta",
         {sse(R"({"choices":[{"delta":null}]})")},
         {"error: provider returned malformed SSE: chat-completions chunk: invalid type for `delta`: "
          "expected an object"}},
        {"nameless call at [DONE]",
         {sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c"}]}}]})"), sse("[DONE]")},
         {"error: provider returned malformed SSE: tool_call stream ended without a function name"}},
        {"array arguments",
         {sse(
             R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"n","arguments":"[1]"}}]},"finish_reason":"x"}]})")},
         {"error: provider returned malformed SSE: tool_call arguments for n: not a JSON object"}},
        {"blank data ignored", {sse("   "), sse("[DONE]")}, {"completed: 0/0/0/0"}},
        {"invalid UTF-8",
         {"data: \xff\n\n"},
         {"error: provider returned malformed SSE: event-stream error: invalid UTF-8 at byte 6 of a line"}},
        {"after [DONE] nothing is read", {sse("[DONE]"), sse("not json")}, {"completed: 0/0/0/0"}},
    };
    // A fresh server and record for each case, since the route is the same and only the pieces
    // change. The fixture's server stays unused.
    for (const auto& c : cases) {
        LoopbackServer fake;
        Recorded rec;
        add_route(fake, rec,
                  Route{.method = "POST",
                        .path = "/v1/chat/completions",
                        .status = 200,
                        .content_type = "text/event-stream",
                        .pieces = c.pieces,
                        .hold_after_first = nullptr});
        fake.start();
        OpenAiCompatConfig config{.base_url = fake.url("/v1"), .token = {}, .context_window = 32768};
        OpenAiCompatClient cl(endpoint_http_client(config.base_url, std::nullopt), std::move(config));
        EXPECT_EQ(round(std::move(cl)), c.items) << c.label;
    }
}

TEST_F(OpenAiCompatTest, CallFailuresCarryThePartTexts) {
    // The reply is made to need both kinds of tidying: a control character in the middle and far
    // more text than an error message should show.
    serve({"{\"error\":\"bad\x01 model\"}" + std::string(300, 'x')}, 400);
    auto refused = round(client());
    ASSERT_EQ(refused.size(), 1u);
    // The control character is dropped and the rest cut to 160 characters. The JSON part takes 21
    // of them, which leaves 139 of the 300 x's.
    EXPECT_EQ(refused[0],
              "call failed: local model error: endpoint returned HTTP 400: {\"error\":\"bad model\"}" +
                  std::string(160 - 21, 'x'));

    // Read while the server still runs, then quoted by the expected message with its trailing
    // slash.
    std::string dead_url = m_fake.url("/v1/");
    m_fake.stop();
    OpenAiCompatConfig dead{.base_url = dead_url, .token = {}, .context_window = 32768};
    EXPECT_THAT(round(OpenAiCompatClient(endpoint_http_client(dead_url, std::nullopt), std::move(dead))),
                ElementsAre("call failed: local model error: cannot reach the endpoint at " + dead_url +
                            " — is the server running?"));

    // Refused because of the URL alone: plain HTTP to a host that is not loopback. The error
    // surfaces as the result of the call.
    OpenAiCompatConfig lan{.base_url = "http://192.168.1.5/v1", .token = {}, .context_window = 32768};
    EXPECT_THAT(round(OpenAiCompatClient(endpoint_http_client(lan.base_url, std::nullopt), std::move(lan))),
                ElementsAre(::testing::HasSubstr(
                    "local model error: refusing plain-HTTP endpoint `http://192.168.1.5/v1`")));
}

// An https endpoint is checked against the system's trust store: a server with
// a self-signed certificate is a failed connection, and nothing is posted.
TEST_F(OpenAiCompatTest, UntrustedCertificateIsAConnectFailure) {
    corvane::testing::TempDir dir;
    auto cert = dir.path() / "cert.pem";
    auto key = dir.path() / "key.pem";
    // The certificate names the very address the client connects to. A name mismatch is thus ruled
    // out, and the missing trust in its issuer is what makes the connection fail.
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 -keyout " +
        key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    // The test needs an openssl command on the path; without it, it stops here instead of
    // reporting a misleading result.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    ASSERT_TRUE(tls.is_valid());
    // Counts requests that got through the handshake. The handler would answer with a valid
    // stream, so a client that skipped the check would complete and fail both expectations.
    std::atomic<int> posts = 0;
    tls.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        ++posts;
        res.set_content("data: [DONE]\n\n", "text/event-stream");
    });
    // Binding comes first because it yields the port, which the URL needs.
    int port = tls.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until the server is stopped, hence a thread of its own. The loop
    // after it waits for the server to be running, so that a refused connection cannot pass for a
    // rejected certificate.
    std::thread serving([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v1";
    OpenAiCompatConfig config{.base_url = url, .token = {}, .context_window = 32768};
    auto items = round(OpenAiCompatClient(endpoint_http_client(url, std::nullopt), std::move(config)));
    // Stopping makes the listening call return, so the thread can be joined. A thread still
    // joinable at the end of the scope would terminate the process.
    tls.stop();
    serving.join();
    EXPECT_THAT(items, ElementsAre("call failed: local model error: cannot reach the endpoint at " + url +
                                   " — is the server running?"));
    EXPECT_EQ(posts, 0);
}

TEST_F(OpenAiCompatTest, ContextBudget) {
    serve({sse("[DONE]")});
    // Window 8192, no max_tokens: reserve 4096, budget 7372 - 4096 = 3276.
    auto with_estimate = [](std::size_t tokens) {
        // Inverts the estimate: 16 for the message plus tokens * 4 - 16 characters, divided by
        // four, is exactly the number asked for. It needs at least 4 tokens, as the unsigned
        // subtraction would wrap below that.
        LlmRequest r;
        r.model = "endpoint:lab/m";
        r.messages.push_back(message::User{std::string(tokens * 4 - 16, 'a')});
        return r;
    };
    // The last size that fits; one token more is refused in the next check.
    EXPECT_THAT(round(client(8192), with_estimate(3276)), ElementsAre("completed: 0/0/0/0"));
    auto refused = round(client(8192), with_estimate(3277));
    EXPECT_THAT(refused,
                ElementsAre(::testing::StartsWith(
                    "call failed: context window exceeded: conversation ≈3277 tokens does not fit the local "
                    "model window of 8192.")));

    // Instructions alone beyond the budget: their own message, naming the
    // window and the size that would hold them with an answer.
    LlmRequest big = with_estimate(10);
    // 20000 characters plus the section's two newlines estimate to 5000 tokens, rounded down. That
    // alone exceeds the budget of 3276, so shortening the conversation could not help, and the
    // message asks for a larger window instead.
    big.system =
        SystemPromptInput{SystemPromptInput::Sections{SystemSection{std::string(5000 * 4, 'i'), true}}};
    EXPECT_THAT(
        round(client(8192), big),
        ElementsAre("call failed: context window too small: the local model's window of 8192 tokens "
                    "cannot hold Corvane's instructions (≈5000 tokens) and room for an answer. Raise the "
                    "endpoint's context size to at least 10240 tokens in Settings → Local models"));
    // The size recommended by the message has to work: with 10240 the same request, about 5010
    // tokens in all, goes through.
    EXPECT_THAT(round(client(10240), big), ElementsAre("completed: 0/0/0/0"));
}

// Only the "id" of each entry is used and unknown fields are ignored. An entry without an "id"
// makes the whole list an error, as does any status like 401.
TEST_F(OpenAiCompatTest, ListModels) {
    add_route(m_fake, m_rec,
              Route{.method = "GET",
                    .path = "/v1/models",
                    .status = 200,
                    .content_type = "application/json",
                    .pieces = {R"({"object":"list","data":[{"id":"a","x":1},{"id":"b"}]})"},
                    .hold_after_first = nullptr});
    // One server stands in for three endpoints by path prefix. All routes are added before
    // start().
    add_route(m_fake, m_rec,
              Route{.method = "GET",
                    .path = "/bad/models",
                    .status = 200,
                    .content_type = "application/json",
                    .pieces = {R"({"data":[{"name":"a"}]})"},
                    .hold_after_first = nullptr});
    add_route(m_fake, m_rec,
              Route{.method = "GET",
                    .path = "/auth/models",
                    .status = 401,
                    .content_type = "text/plain",
                    .pieces = {"no"},
                    .hold_after_first = nullptr});
    m_fake.start();
    // Runs one listing for a base path. The client, URL and token are temporaries that last until
    // block_on returns, so the coroutine can use them throughout.
    auto list = [&](std::string path) {
        return block_on(m_rt.executor(),
                        list_models(hardened_client(false, std::chrono::seconds(5)), m_fake.url(path),
                                    core::SecretString(std::string_view("t"))));
    };
    auto ok = list("/v1/");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_THAT(*ok, ElementsAre("a", "b"));
    EXPECT_THAT(list("/bad").error(), ::testing::StartsWith("unexpected /models response shape: "));
    EXPECT_EQ(list("/auth").error(), "endpoint returned HTTP 401");
}

}  // namespace
}  // namespace corvane::agent::llm
