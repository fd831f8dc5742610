#include "agent/llm/relay_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tests/relay_support.hpp"
#include "rt/task.hpp"
#include "rt/timeout.hpp"

namespace corvane::agent::llm {
namespace {

using cloud_client::testing::MemoryTokenStore;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::event;
using testing::golden;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::optional<core::SecretString> key(std::string_view text) {
    return core::SecretString(text);
}

std::string body_text(const LlmRequest& request,
                      const std::optional<core::SecretString>& byok = std::nullopt) {
    return std::string(build_anthropic_body(request, byok).view());
}

TEST(AnthropicBody, MatchesTheGoldenFiles) {
    LlmRequest tools;
    tools.model = "claude-sonnet-4";
    tools.system =
        SystemPromptInput{SystemPromptInput::Sections{{"You are terse.", true}, {"", true}, {" ", false}}};
    tools.messages = {
        message::User{"show version"},
        message::AssistantWithTools{"Checking.",
                                    {{"tu_1", "run_command", Json{{"z", 1}, {"a", Json::array({true})}}}}},
        message::ToolResult{"tu_1", "IOS 15.2", false},
        message::ToolResult{"tu_2", "denied", true},
        message::User{"and the interfaces?"},
    };
    tools.tools = std::vector<ToolSchema>{
        {"run_command", "Run a command",
         Json{{"type", "object"}, {"properties", {{"command", {{"type", "string"}}}}}}}};
    EXPECT_EQ(body_text(tools, key("sk-ant-\"q\"\\\t")), golden("relay_messages_tools.json"));

    LlmRequest plain;
    plain.model = "claude-haiku";
    plain.system = SystemPromptInput{SystemPromptInput::Plain{"Be brief."}};
    plain.max_tokens = 0;
    plain.messages = {message::User{"hi"}, message::Assistant{"hello"},
                      message::AssistantWithTools{std::nullopt, {}}, message::ToolResult{"t", "out", false}};
    EXPECT_EQ(body_text(plain), golden("relay_messages_plain.json"));

    // With an empty tool list the marker still goes on, past a trailing
    // assistant turn, onto the latest user message.
    LlmRequest marker;
    marker.model = "claude-x";
    marker.system = SystemPromptInput{SystemPromptInput::Sections{{"", true}}};
    marker.messages = {message::User{"first"}, message::Assistant{"reply"}};
    marker.tools = std::vector<ToolSchema>{};
    EXPECT_EQ(body_text(marker), golden("relay_messages_marker.json"));
}

TEST(AnthropicBody, ConversationShapes) {
    struct Case {
        const char* name;
        std::vector<LlmMessage> messages;
        bool tools;
        const char* messages_json;
    };
    const Case cases[] = {
        {"lone user text", {message::User{"a"}}, false, R"([{"content":"a","role":"user"}])"},
        {"lone user text, marked",
         {message::User{"a"}},
         true,
         R"([{"content":[{"cache_control":{"type":"ephemeral"},"text":"a","type":"text"}],"role":"user"}])"},
        {"results then text merge into one user turn",
         {message::ToolResult{"x", "1", false}, message::ToolResult{"y", "2", true}, message::User{"go"}},
         false,
         R"([{"content":[{"content":"1","is_error":false,"tool_use_id":"x","type":"tool_result"},)"
         R"({"content":"2","is_error":true,"tool_use_id":"y","type":"tool_result"},{"text":"go","type":"text"}],)"
         R"("role":"user"}])"},
        {"two user texts stay blocks of one turn",
         {message::User{"a"}, message::User{"b"}},
         false,
         R"([{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"user"}])"},
        {"assistant with an empty text gives only its tool uses",
         {message::AssistantWithTools{"", {{"i", "n", Json::array({1})}}}},
         false,
         R"([{"content":[{"id":"i","input":[1],"name":"n","type":"tool_use"}],"role":"assistant"}])"},
        {"nothing to mark in a conversation without a user turn",
         {message::Assistant{"only"}},
         true,
         R"([{"content":"only","role":"assistant"}])"},
        {"empty conversation", {}, true, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LlmRequest r;
        r.model = "claude";
        r.messages = c.messages;
        if (c.tools) r.tools = std::vector<ToolSchema>{};
        const std::string expected = R"({"max_tokens":4096,"messages":)" + std::string(c.messages_json) +
                                     R"(,"model":"claude","stream":true)" +
                                     (c.tools ? R"(,"tools":[]})" : "}");
        EXPECT_EQ(body_text(r), expected);
    }
}

TEST(AnthropicBody, OnlyABodyWithAKeyIsSecret) {
    LlmRequest r;
    r.model = "claude";
    EXPECT_FALSE(build_anthropic_body(r, std::nullopt).is_secret());
    auto with_key = build_anthropic_body(r, key("k"));
    EXPECT_TRUE(with_key.is_secret());
    EXPECT_EQ(with_key.view(),
              R"({"_byok":true,"_byok_key":"k","max_tokens":4096,"messages":[],"model":"claude",)"
              R"("stream":true})");
}

using testing::items_split_anywhere;
auto parse = [](std::string_view body) { return items_split_anywhere<AnthropicStreamParser>(body); };

TEST(AnthropicStream, TextToolUseAndUsageInTheirOrder) {
    const std::string body =
        event(
            "message_start",
            R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":10,"cache_read_input_tokens":5,)"
            R"("cache_creation_input_tokens":null,"output_tokens":1}}})") +
        event("ping", R"({"type":"ping"})") +
        event("content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
        "event: content_block_delta\r\ndata: "
        "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}"
        "\r\n\r\n" +
        ": a comment\n" +
        event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"lo"}})") +
        event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":""}})") +
        event("content_block_stop", R"({"index":0})") +
        event(
            "content_block_start",
            R"({"index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"run_command","input":{}}})") +
        // The fragments cut a string and an escape in two.
        event("content_block_delta",
              R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"command\":\"sh \\u00"}})") +
        event("content_block_delta",
              R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"e9\"}"}})") +
        event("content_block_stop", R"({"index":1})") +
        event("message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})") +
        event("message_stop", R"({"type":"message_stop"})");
    EXPECT_THAT(parse(body), ElementsAre("text: Hel", "text: lo",
                                         "text: ", R"(tool: toolu_1 run_command {"command":"sh é"})",
                                         "completed: 10/0/5/7"));
}

TEST(AnthropicStream, WhatYieldsNothing) {
    // No usage anywhere, unknown names and deltas, a delta for a block that
    // is not a tool use, a tool use without input: nothing but the tool use
    // and a completion with zero counters.
    const std::string body =
        event("message_start", R"({"message":{}})") + "data: {\"type\":\"unnamed\"}\n\n" +
        event("content_block_future", "{}") +
        event("content_block_start",
              R"({"index":3,"content_block":{"type":"tool_use","id":"a","name":"list"}})") +
        event("content_block_delta",
              R"({"index":9,"delta":{"type":"input_json_delta","partial_json":"{"}})") +
        event("content_block_delta", R"({"index":3,"delta":{"type":"signature_delta","signature":"x"}})") +
        event("content_block_delta", R"({"index":3,"delta":{"type":"input_json_delta"}})") +
        event("content_block_stop", R"({"index":9})") + event("content_block_stop", R"({"index":3})") +
        event("message_delta", R"({"usage":null})") +
        event("message_delta", R"({"usage":{"input_tokens":4}})") + event("message_stop", "{}");
    EXPECT_THAT(parse(body), ElementsAre("tool: a list {}", "completed: 0/0/0/0"));
}

TEST(AnthropicStream, HowAnAnswerEnds) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> items;
    };
    const std::string start = event("message_start", R"({"message":{"usage":{"input_tokens":2}}})");
    const std::string text =
        event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"x"}})");
    const std::string stop = event("message_stop", "{}");
    const Case cases[] = {
        {"body ends before message_stop",
         start + text,
         {"text: x", "error: stream ended before a Completed event"}},
        {"events after message_stop are still handled",
         start + stop + text + stop,
         {"completed: 2/0/0/0", "text: x", "completed: 2/0/0/0"}},
        {"an unfinished last event is dropped",
         start + stop + "event: content_block_delta\ndata: {}",
         {"completed: 2/0/0/0"}},
        {"error event ends the stream",
         start + event("error", R"({"type":"error","error":{"type":"overloaded_error"}})") + text + stop,
         {R"(error: provider returned malformed SSE: provider error: {"type":"error","error":{"type":"overloaded_error"}})"}},
        {"tool use without id",
         event("content_block_start", R"({"index":0,"content_block":{"type":"tool_use"}})") + stop,
         {"error: provider returned malformed SSE: tool_use start missing id"}},
        {"tool use without name",
         event("content_block_start",
               R"({"index":0,"content_block":{"type":"tool_use","id":"i","name":null}})") +
             stop,
         {"error: provider returned malformed SSE: tool_use start missing name"}},
        {"record without a required member",
         event("message_start", R"({"type":"message_start"})"),
         {"error: provider returned malformed SSE: message_start: missing field `message`"}},
        {"member given twice",
         event("content_block_stop", R"({"index":0,"index":1})"),
         {"error: provider returned malformed SSE: content_block_stop: duplicate field `index`"}},
        {"index out of range",
         event("content_block_delta", R"({"index":4294967296,"delta":{"type":"text_delta","text":"x"}})"),
         {"error: provider returned malformed SSE: content_block_delta: invalid value for `index`: expected "
          "a u32"}},
        {"usage count of the wrong type",
         event("message_delta", R"({"usage":{"output_tokens":"7"}})"),
         {"error: provider returned malformed SSE: message_delta: invalid value for `output_tokens`: "
          "expected an "
          "unsigned integer"}},
        {"data that is not a record",
         event("content_block_start", "[1]"),
         {"error: provider returned malformed SSE: content_block_start: invalid type: expected struct "
          "AnthropicContentBlockStart"}},
        {"invalid UTF-8",
         start + "data: \xff\n\n" + stop,
         {"error: provider returned malformed SSE: event-stream error: invalid UTF-8 at byte 6 of a line"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.body), c.items);
    }
}

TEST(AnthropicStream, ToolInputThatIsNotJsonNamesTheToolAndShowsTheText) {
    const std::string body =
        event("content_block_start",
              R"({"index":0,"content_block":{"type":"tool_use","id":"a","name":"first"}})") +
        event("content_block_stop", R"({"index":0})") +
        event("content_block_start",
              R"({"index":1,"content_block":{"type":"tool_use","id":"b","name":"run_command"}})") +
        event("content_block_delta",
              R"({"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})") +
        event("content_block_stop", R"({"index":1})") + event("message_stop", "{}");
    auto items = parse(body);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], "tool: a first {}");
    EXPECT_THAT(
        items[1],
        AllOf(StartsWith("error: provider returned malformed SSE: tool_use input JSON for run_command: "),
              HasSubstr("parse error"), EndsWith(R"(: {"a":)")));
}

class AnthropicRelayTest : public testing::RelayServiceTest {
protected:
    static LlmRequest request() {
        LlmRequest r;
        r.model = "claude-sonnet-4";
        r.messages.push_back(message::User{"show version"});
        return r;
    }
    std::vector<std::string> answer() {
        return {event("message_start", R"({"message":{"usage":{"input_tokens":3}}})"),
                event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"ok"}})"),
                event("message_delta", R"({"usage":{"output_tokens":1}})"), event("message_stop", "{}")};
    }
};

TEST_F(AnthropicRelayTest, RoundThroughTheServiceCarriesTokenAndKey) {
    m_fake->set_event_stream("/v1/messages", answer());
    m_fake->start();
    CorvaneCloudAnthropic client(cloud(std::make_shared<MemoryTokenStore>("access-0", "refresh-0")),
                                 key("sk-ant-1"));
    EXPECT_THAT(round(client, request()), ElementsAre("text: ok", "completed: 3/0/0/1"));
    auto seen = m_fake->seen("/v1/messages");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "Bearer access-0");
    EXPECT_EQ(seen[0].body, body_text(request(), key("sk-ant-1")));
    EXPECT_THAT(seen[0].body, StartsWith(R"({"_byok":true,"_byok_key":"sk-ant-1",)"));
}

TEST_F(AnthropicRelayTest, FailuresBeforeTheStreamAreTheServicesOwnTexts) {
    struct Case {
        const char* name;
        std::shared_ptr<MemoryTokenStore> store;
        cloud_client::testing::Reply reply;
        std::string item;
    };
    const Case cases[] = {
        {"not signed in",
         std::make_shared<MemoryTokenStore>(),
         {200, ""},
         "call failed: Not signed in \u2014 complete the sign-in flow first"},
        {"model refused",
         std::make_shared<MemoryTokenStore>("access-0", "refresh-0"),
         {403, R"({"error":"model_not_allowed","allowed_models":["claude-haiku"]})"},
         "call failed: " + cloud_client::Error::model_not_allowed({"claude-haiku"}).message()},
        {"plain status",
         std::make_shared<MemoryTokenStore>("access-0", "refresh-0"),
         {502, "bad gateway"},
         "call failed: Cloud returned status 502: bad gateway"},
    };
    m_fake->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_fake->set_reply("/v1/messages", c.reply);
        CorvaneCloudAnthropic client(cloud(c.store), std::nullopt);
        EXPECT_THAT(round(client, request()), ElementsAre(c.item));
    }
    EXPECT_EQ(m_fake->seen("/v1/messages").size(), 2u);
}

TEST_F(AnthropicRelayTest, SecondUnauthorizedClearsTheTokens) {
    m_fake->reject_every_token(true);
    m_fake->start();
    auto store = std::make_shared<MemoryTokenStore>("access-0", "refresh-0");
    CorvaneCloudAnthropic client(cloud(store), key("sk-ant-1"));
    EXPECT_THAT(round(client, request()),
                ElementsAre("call failed: Authentication required \u2014 please sign in again"));
    EXPECT_EQ(m_fake->seen("/v1/messages").size(), 2u);
    EXPECT_EQ(m_fake->refresh_calls(), 1);
    EXPECT_EQ(store->held(), std::nullopt);
}

TEST_F(AnthropicRelayTest, OpeningHonoursTheCallersDeadline) {
    m_fake->stall("/v1/messages");
    m_fake->start();
    CorvaneCloudAnthropic client(cloud(std::make_shared<MemoryTokenStore>("access-0", "refresh-0")),
                                 std::nullopt);
    auto opened = run(rt::timeout(std::chrono::milliseconds(300), client.messages(request())));
    EXPECT_FALSE(opened.has_value());
    EXPECT_EQ(m_fake->seen("/v1/messages").size(), 1u);
}

}  // namespace
}  // namespace corvane::agent::llm
