#include "agent/llm/relay_responses.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/llm/relay_messages.hpp"
#include "agent/tests/relay_support.hpp"
#include "rt/task.hpp"

namespace corvane::agent::llm {
namespace {

using cloud_client::testing::MemoryTokenStore;
using ::testing::AllOf;
using testing::data;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::golden;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::optional<core::SecretString> responses_key(std::string_view text) {
    return core::SecretString(text);
}

std::string responses_body(const LlmRequest& request,
                           const std::optional<core::SecretString>& byok = std::nullopt) {
    return std::string(build_openai_body(request, byok).view());
}

TEST(ResponsesBody, MatchesTheGoldenFiles) {
    LlmRequest tools;
    tools.model = "gpt-5-mini";
    tools.system = SystemPromptInput{SystemPromptInput::Sections{{"A", true}, {"B\n", false}}};
    tools.max_tokens = 0;
    tools.messages = {
        message::User{"show version"},
        message::AssistantWithTools{"",
                                    {{"call_1", "run_command", Json{{"b", 1}, {"a", Json::array({true})}}}}},
        message::ToolResult{"call_1", "IOS", true},
        message::ToolResult{"call_2", "x", false},
        message::User{"next"},
        message::AssistantWithTools{"Done.", {{"call_3", "ping", Json::object()}}},
        message::Assistant{"ok"},
    };
    tools.tools = std::vector<ToolSchema>{{"run_command", "Run", Json{{"type", "object"}}}};
    EXPECT_EQ(responses_body(tools, responses_key("sk-proj-1")), golden("relay_responses_tools.json"));

    LlmRequest plain;
    plain.model = "o4";
    plain.system = SystemPromptInput{SystemPromptInput::Plain{""}};
    plain.tools = std::vector<ToolSchema>{};
    EXPECT_EQ(responses_body(plain), golden("relay_responses_plain.json"));
}

TEST(ResponsesBody, AbsentPartsLeaveNoMember) {
    LlmRequest r;
    r.model = "o4";
    r.messages = {message::User{"a"}, message::User{"b"}, message::AssistantWithTools{std::nullopt, {}}};
    EXPECT_EQ(responses_body(r),
              R"({"input":[{"content":"a","role":"user"},{"content":"b","role":"user"}],"model":"o4",)"
              R"("reasoning":{"effort":"low"},"store":false,"stream":true})");
    EXPECT_FALSE(build_openai_body(r, std::nullopt).is_secret());
    EXPECT_TRUE(build_openai_body(r, responses_key("k")).is_secret());
}

auto parse_responses = [](std::string_view body) {
    return testing::items_split_anywhere<OpenAiStreamParser>(body);
};

TEST(ResponsesStream, TextFunctionCallAndUsage) {
    const std::string body =
        "event: response.created\n" + data(R"({"type":"response.created","response":{"id":"r"}})") +
        data(R"({"type":"response.output_text.delta","item_id":"msg","delta":"Hel"})") +
        data(R"({"type":"response.output_text.delta","delta":"lo"})") +
        data(R"({"type":"response.output_text.delta","delta":""})") +
        data(R"({"type":"response.output_item.done","item":{"type":"message","id":"msg"}})") +
        data(
            R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc_1","call_id":"call_1",)"
            R"("name":"run_command","arguments":""}})") +
        // The fragments cut a string and an escape in two.
        data(
            R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{\"command\":\"sh \\u00"})") +
        data(
            R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"e9\",\"n\":[1]}"})") +
        data(R"({"type":"response.function_call_arguments.delta","item_id":"other","delta":"junk"})") +
        data(
            R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_1","arguments":"ignored"}})") +
        data(R"({"type":"response.completed","response":{"usage":{"input_tokens":120,"output_tokens":7,)"
             R"("input_tokens_details":{"cached_tokens":100}}}})");
    EXPECT_THAT(parse_responses(body), ElementsAre("text: Hel", "text: lo", "text: ",
                                                   R"(tool: call_1 run_command {"command":"sh é","n":[1]})",
                                                   "completed: 20/0/100/7"));
}

TEST(ResponsesStream, UsageCounting) {
    struct Case {
        const char* name;
        std::string events;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"cached above input gives no uncached input",
         data(
             R"({"type":"response.completed","response":{"usage":{"input_tokens":5,"input_tokens_details":{"cached_tokens":9}}}})"),
         {"completed: 0/0/9/0"}},
        {"a completion without usage keeps the counters, and events after it are handled",
         data(
             R"({"type":"response.incomplete","response":{"usage":{"input_tokens":5,"output_tokens":2,"input_tokens_details":null}}})") +
             data(R"({"type":"response.output_text.delta","delta":"late"})") +
             data(R"({"type":"response.completed","response":{}})"),
         {"completed: 5/0/0/2", "text: late", "completed: 5/0/0/2"}},
        {"nothing ever set", data(R"({"type":"response.completed"})"), {"completed: 0/0/0/0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_responses(c.events), c.items);
    }
}

TEST(ResponsesStream, FunctionCallsFromTheirOwnItemOrTheirDeltas) {
    struct Case {
        const char* name;
        std::string events;
        std::vector<std::string> items;
    };
    const std::string completed = data(R"({"type":"response.completed"})");
    const Case cases[] = {
        {"never announced: all from its own item",
         data(
             R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"c","name":"n","arguments":"[1]"}})") +
             completed,
         {"tool: c n [1]", "completed: 0/0/0/0"}},
        {"empty arguments everywhere give an empty object",
         data(
             R"({"type":"response.output_item.added","item":{"type":"function_call","id":"i","call_id":"c","name":"n"}})") +
             data(
                 R"({"type":"response.output_item.done","item":{"type":"function_call","id":"i","arguments":""}})") +
             completed,
         {"tool: c n {}", "completed: 0/0/0/0"}},
        {"announced arguments are the start of the text",
         data(
             R"({"type":"response.output_item.added","item":{"type":"function_call","id":"i","call_id":"c","name":"n","arguments":"{\"a\""}})") +
             data(R"({"type":"response.function_call_arguments.delta","item_id":"i","delta":":2}"})") +
             data(R"({"type":"response.output_item.done","item":{"type":"function_call","id":"i"}})") +
             completed,
         {R"(tool: c n {"a":2})", "completed: 0/0/0/0"}},
        {"an announcement without a name is not kept",
         data(
             R"({"type":"response.output_item.added","item":{"type":"function_call","id":"i","call_id":"c"}})") +
             data(R"({"type":"response.function_call_arguments.delta","item_id":"i","delta":"{}"})") +
             data(
                 R"({"type":"response.output_item.done","item":{"type":"function_call","id":"i","call_id":"c"}})"),
         {"error: provider returned malformed SSE: responses function_call missing name"}},
        {"neither call id nor name",
         data(R"({"type":"response.output_item.done","item":{"type":"function_call"}})"),
         {"error: provider returned malformed SSE: responses function_call missing call_id"}},
        {"a call that is never done is never yielded",
         data(
             R"({"type":"response.output_item.added","item":{"type":"function_call","id":"i","call_id":"c","name":"n"}})") +
             completed,
         {"completed: 0/0/0/0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_responses(c.events), c.items);
    }
}

TEST(ResponsesStream, HowAnAnswerEnds) {
    struct Case {
        const char* name;
        std::string events;
        std::vector<std::string> items;
    };
    const std::string text = data(R"({"type":"response.output_text.delta","delta":"x"})");
    const std::string completed = data(R"({"type":"response.completed"})");
    const Case cases[] = {
        {"body ends before completion", text, {"text: x", "error: stream ended before a Completed event"}},
        {"[DONE] before completion",
         text + data("[DONE]") + completed,
         {"text: x", "error: stream ended before a Completed event"}},
        {"[DONE] after completion", completed + data("[DONE]") + text, {"completed: 0/0/0/0"}},
        {"the service's own failure events are ignored",
         data(R"({"type":"response.failed","response":{"error":{"code":"server_error"}}})") +
             data(R"({"type":"error","code":"x","message":"y"})"),
         {"error: stream ended before a Completed event"}},
        {"data without a type",
         text + data(R"({"delta":"x"})") + completed,
         {"text: x",
          R"(error: provider returned malformed SSE: responses event: missing field `type`: {"delta":"x"})"}},
        {"member of the wrong type",
         data(R"({"type":"response.completed","response":{"usage":{"output_tokens":-1}}})"),
         {"error: provider returned malformed SSE: responses event: invalid value for `output_tokens`: "
          "expected an "
          "unsigned integer: "
          "{\"type\":\"response.completed\",\"response\":{\"usage\":{\"output_tokens\":-1}}}"}},
        {"item that is not a record",
         data(R"({"type":"response.output_item.done","item":"fc"})"),
         {"error: provider returned malformed SSE: responses event: invalid type for `item`: expected struct "
          "RespItem: "
          R"({"type":"response.output_item.done","item":"fc"})"}},
        {"invalid UTF-8",
         "data: \xc3\x28\n\n",
         {"error: provider returned malformed SSE: event-stream error: invalid UTF-8 at byte 6 of a line"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_responses(c.events), c.items);
    }
}

TEST(ResponsesStream, ArgumentsThatAreNotJsonEndTheStreamAfterEarlierCalls) {
    const std::string body =
        data(
            R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"a","name":"first"}})") +
        data(
            R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"b","name":"run_command","arguments":"{bad"}})") +
        data(R"({"type":"response.completed"})");
    auto items = parse_responses(body);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], "tool: a first {}");
    EXPECT_THAT(items[1],
                AllOf(StartsWith("error: provider returned malformed SSE: responses function_call arguments "
                                 "(run_command): "),
                      HasSubstr("parse error"), EndsWith(": {bad")));
}

TEST(ResponsesStream, NotJsonShowsTheReadersMessageAndTheData) {
    auto items = parse_responses(data("not json"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_THAT(items[0], AllOf(StartsWith("error: provider returned malformed SSE: responses event: "),
                                HasSubstr("parse error"), EndsWith(": not json")));
}

class ResponsesRelayTest : public testing::RelayServiceTest {
protected:
    static LlmRequest request(std::string model) {
        LlmRequest r;
        r.model = std::move(model);
        r.messages.push_back(message::User{"show version"});
        return r;
    }
};

TEST_F(ResponsesRelayTest, RoundThroughTheServiceCarriesTokenAndKey) {
    m_fake->set_event_stream(
        "/v1/responses",
        {data(R"({"type":"response.output_text.delta","delta":"ok"})"),
         data(R"({"type":"response.completed","response":{"usage":{"input_tokens":4,"output_tokens":1}}})")});
    m_fake->start();
    CorvaneCloudOpenAI client(cloud(std::make_shared<MemoryTokenStore>("access-0", "refresh-0")),
                              responses_key("sk-proj-1"));
    EXPECT_THAT(round(client, request("gpt-5-mini")), ElementsAre("text: ok", "completed: 4/0/0/1"));
    auto seen = m_fake->seen("/v1/responses");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "Bearer access-0");
    EXPECT_EQ(seen[0].body, responses_body(request("gpt-5-mini"), responses_key("sk-proj-1")));
}

// Both relay clients meet a 401 at once with a stale token: one refresh, and
// each repeats its request once, with the same body, under the new token.
TEST_F(ResponsesRelayTest, ConcurrentUnauthorizedCallsOfBothClientsShareOneRefresh) {
    m_fake->set_tokens("access-current", "refresh-0");
    m_fake->hold_refresh_until_401s(2);
    m_fake->set_event_stream("/v1/responses", {data(R"({"type":"response.completed"})")});
    m_fake->set_event_stream("/v1/messages", {"event: message_stop\ndata: {}\n\n"});
    m_fake->start();
    auto store = std::make_shared<MemoryTokenStore>("access-stale", "refresh-0");
    auto shared = cloud(store);
    CorvaneCloudOpenAI openai(shared, responses_key("sk-proj-1"));
    CorvaneCloudAnthropic anthropic(shared, responses_key("sk-ant-1"));
    auto results = run([&]() -> asio::awaitable<std::vector<std::vector<std::string>>> {
        auto ex = co_await asio::this_coro::executor;
        auto one = [](LlmClient& c, LlmRequest r) -> asio::awaitable<std::vector<std::string>> {
            auto stream = co_await c.messages(std::move(r));
            if (!stream) co_return std::vector<std::string>{"call failed: " + stream.error().message()};
            co_return testing::describe_all(co_await testing::drain(**stream));
        };
        auto a = rt::spawn(ex, one(openai, request("gpt-5-mini")));
        auto b = rt::spawn(ex, one(anthropic, request("claude-sonnet-4")));
        std::vector<std::vector<std::string>> out;
        out.push_back(*co_await a.join());
        out.push_back(*co_await b.join());
        co_return out;
    }());
    EXPECT_THAT(results, ElementsAre(ElementsAre("completed: 0/0/0/0"), ElementsAre("completed: 0/0/0/0")));
    EXPECT_EQ(m_fake->refresh_calls(), 1);
    for (const char* path : {"/v1/responses", "/v1/messages"}) {
        SCOPED_TRACE(path);
        auto seen = m_fake->seen(path);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].authorization, "Bearer access-stale");
        EXPECT_EQ(seen[1].authorization, "Bearer access-1");
        EXPECT_EQ(seen[0].body, seen[1].body);
        EXPECT_THAT(seen[1].body, StartsWith(R"({"_byok":true,"_byok_key":"sk-)"));
    }
}

TEST_F(ResponsesRelayTest, SecondUnauthorizedClearsTheTokens) {
    m_fake->reject_every_token(true);
    m_fake->start();
    auto store = std::make_shared<MemoryTokenStore>("access-0", "refresh-0");
    CorvaneCloudOpenAI client(cloud(store), std::nullopt);
    EXPECT_THAT(round(client, request("o4")),
                ElementsAre("call failed: Authentication required \u2014 please sign in again"));
    EXPECT_EQ(m_fake->seen("/v1/responses").size(), 2u);
    EXPECT_EQ(store->held(), std::nullopt);
}

}  // namespace
}  // namespace corvane::agent::llm
