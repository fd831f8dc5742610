/*
 * Drives the chat state through its public calls with a model that never answers, so a turn stays
 * open until a later send or destroy stops it. Turns run apart from the test thread: their stops
 * are counted in an atomic and polled for, while withdrawn approvals are recorded and checked as
 * soon as a call returns. The other tests need no running turn: they check restoring saved chats,
 * the scope, how history is replayed to a model, how provider errors are worded, and which client
 * class a model id selects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "agent/llm/ollama.hpp"
#include "agent/llm/openai_compat.hpp"
#include "agent/llm/relay_messages.hpp"
#include "agent/llm/relay_responses.hpp"
#include "app/app_state.hpp"
#include "app/chat/chat_state.hpp"
#include "app/tests/settings_test_support.hpp"
#include "rt/use_tuple.hpp"
#include "testing/expected.hpp"

namespace corvane::app::chat {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using corvane::testing::write_file;
using settings::testing::SettingsTest;
using ::testing::ElementsAre;

class RecordingSink : public EventSink {
public:
    void emit(std::string_view event, const Json&) override {
        std::lock_guard lock(mutex);
        events.emplace_back(event);
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

// A model that never answers: its request waits until the turn stops it.
class SilentClient final : public agent::llm::LlmClient {
public:
    // The counter is shared rather than held by value, because a client can be gone by the time
    // the test reads it.
    explicit SilentClient(std::shared_ptr<std::atomic<int>> stopped) : m_stopped(std::move(stopped)) {}
    asio::awaitable<std::expected<std::unique_ptr<agent::llm::LlmStream>, agent::llm::LlmError>> messages(
        agent::llm::LlmRequest) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        // The cancelled wait hands its error back as a value. If it threw, the count below would
        // be skipped and the tests would wait in vain for the turn to stop.
        [[maybe_unused]] auto [ec] = co_await timer.async_wait(rt::use_tuple);
        ++*m_stopped;
        co_return std::unexpected(agent::llm::LlmError::local_model("stopped"));
    }

private:
    std::shared_ptr<std::atomic<int>> m_stopped;
};

class SilentFactory final : public LlmClientFactory {
public:
    std::unique_ptr<agent::llm::LlmClient> build(std::string_view) const override {
        return std::make_unique<SilentClient>(stopped);
    }
    std::shared_ptr<std::atomic<int>> stopped = std::make_shared<std::atomic<int>>(0);
};

class RecordingApprovals final : public ChatApprovals {
public:
    asio::awaitable<void> cancel_chat_approvals(AppHandle&, std::string chat_id) override {
        std::lock_guard lock(mutex);
        withdrawn.push_back(std::move(chat_id));
        co_return;
    }
    std::vector<std::string> calls() {
        // Returns a copy made under the lock, so an assertion never walks the vector while another
        // thread appends to it.
        std::lock_guard lock(mutex);
        return withdrawn;
    }
    std::mutex mutex;
    std::vector<std::string> withdrawn;
};

class ChatStateTest : public SettingsTest {
protected:
    ChatStateTest() {
        auto f = std::make_unique<SilentFactory>();
        // Taken before the move: ownership passes to the chat state on the next line, and this
        // pointer is only borrowed from it.
        factory = f.get();
        chats = ChatState::with_factory(std::move(f), nullptr);
        chats->set_approvals(approvals);
        env.set("CORVANE_CONFIG", config.string());
    }

    void history_on() {
        write_config(
            fmt::format("[agent_chat]\npersist_history = true\nhistory_dir = \"{}\"\n", history.string()));
    }

    // Polls for work done on other threads: 200 tries 25 ms apart, so about 5 seconds before it
    // gives up with false and the test fails instead of hanging.
    bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 200; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    RecordingSink sink;
    AppHandle app{sink, [](int) {}};
    SilentFactory* factory = nullptr;
    std::shared_ptr<ChatState> chats;
    std::shared_ptr<RecordingApprovals> approvals = std::make_shared<RecordingApprovals>();
    fs::path history = dir / "chats";
};

TEST_F(ChatStateTest, AReplacedOrDestroyedTurnStopsItsLoopAndWithdrawsItsApprovals) {
    const std::string chat = run(chats->create("m"));
    ASSERT_THAT(run(chats->send_message(app, nullptr, chat, "one")), Succeeds());
    // The first send replaced nothing, so nothing was withdrawn.
    EXPECT_TRUE(approvals->calls().empty());

    // The first turn is still waiting on its model, so this send replaces it. The withdrawal is
    // done by the time the send returns, but the old loop ends in its own time, which is why only
    // the second check polls.
    ASSERT_THAT(run(chats->send_message(app, nullptr, chat, "two")), Succeeds());
    EXPECT_THAT(approvals->calls(), ElementsAre(chat));
    EXPECT_TRUE(eventually([&] { return *factory->stopped == 1; }));

    run(chats->destroy(app, chat));
    EXPECT_THAT(approvals->calls(), ElementsAre(chat, chat));
    EXPECT_TRUE(eventually([&] { return *factory->stopped == 2; }));
    EXPECT_THAT(run(chats->messages(chat)), FailsWith("chat not found"));
}

TEST_F(ChatStateTest, CancelOnAnIdleChatWithdrawsAndSavesAndAnUnknownChatIsRefused) {
    history_on();
    const std::string chat = run(chats->create("m"));
    ASSERT_THAT(run(chats->cancel(app, chat)), Succeeds());
    EXPECT_THAT(approvals->calls(), ElementsAre(chat));
    // Nothing to save yet: a chat without messages has no file.
    EXPECT_FALSE(fs::exists(history / (chat + ".json")));

    // An unknown id is refused before anything is withdrawn. Destroy differs: it reports no
    // failure and withdraws for that id all the same.
    EXPECT_THAT(run(chats->cancel(app, "nope")), FailsWith("chat not found"));
    EXPECT_THAT(approvals->calls(), ElementsAre(chat));
    run(chats->destroy(app, "nope"));
    EXPECT_THAT(approvals->calls(), ElementsAre(chat, "nope"));
}

TEST_F(ChatStateTest, ListOrdersBySortTimeThenIdAndRestoresOnceUpToEightChats) {
    history_on();
    // Saved times run from 100 to 106, so saved0 and saved1 are the oldest and stay behind when
    // the list reaches eight. The bodies all carry the same chat_id, so only the file names can
    // tell these chats apart.
    for (int i = 0; i < 7; ++i)
        write_file(history / fmt::format("00000000-0000-4000-8000-{:012d}.json", i),
                   fmt::format(R"({{"version":1,"chat_id":"x","model":"saved{}","saved_at":{},)"
                               R"("messages":[{{"role":"user","text":"hi"}}]}})",
                               i, 100 + i));
    const std::string a = run(chats->create("new-a"));
    const std::string b = run(chats->create("new-b"));
    const std::string c = run(chats->create("new-c"));
    Json list = run(chats->list());
    // Three were open, so five saved chats came back: the newest, and before
    // the chats made now, which sort by creation second and then by id.
    ASSERT_EQ(list.size(), 8u);
    std::vector<std::string> models;
    for (const auto& row : list) models.push_back(row["model"]);
    EXPECT_THAT(std::vector<std::string>(models.begin(), models.begin() + 5),
                ElementsAre("saved2", "saved3", "saved4", "saved5", "saved6"));
    std::vector<std::string> fresh{list[5]["chat_id"], list[6]["chat_id"], list[7]["chat_id"]};
    std::vector<std::string> expected{a, b, c};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fresh, expected);

    // Restored once per run: closing chats does not bring the others back.
    run(chats->destroy(app, list[0]["chat_id"]));
    // Eight less the one destroyed. saved0 and saved1 are still on disk and would compete for the
    // free place if list restored from the folder again.
    EXPECT_EQ(run(chats->list()).size(), 7u);
}

TEST_F(ChatStateTest, ScopeAndAutoApproveChangeOnlyOpenChats) {
    const std::string chat = run(chats->create(""));
    EXPECT_THAT(run(chats->set_scope(chat, std::vector<std::string>{"r1", "r1", "r2"})), Succeeds());
    EXPECT_THAT(run(chats->set_scope(chat, std::nullopt)), Succeeds());
    EXPECT_THAT(run(chats->set_auto_approve_gets(chat, true)), Succeeds());
    EXPECT_THAT(run(chats->set_model(chat, "other")), Succeeds());
    EXPECT_THAT(run(chats->set_scope("x", std::nullopt)), FailsWith("chat not found"));
    EXPECT_THAT(run(chats->set_auto_approve_gets("x", true)), FailsWith("chat not found"));
    EXPECT_THAT(run(chats->set_model("x", "m")), FailsWith("chat not found"));
    // Comparing the whole dump also shows that the refused calls on x created no chat, and that a
    // row carries just the id and the model, not the scope or the auto-approve flag.
    EXPECT_EQ(run(chats->list()).dump(), Json::array({Json{{"chat_id", chat}, {"model", "other"}}}).dump());
}

TEST(SharedScope, NullLiftsTheLimitAndAnEmptyListAllowsNothing) {
    SharedScope scope;
    EXPECT_TRUE(scope.allows("c"));
    scope.set(std::vector<std::string>{"b", "a", "b"});
    EXPECT_TRUE(scope.allows("a") && scope.allows("b"));
    EXPECT_FALSE(scope.allows("c"));
    scope.set(std::vector<std::string>{});
    EXPECT_FALSE(scope.allows("a"));
    scope.set(std::nullopt);
    EXPECT_TRUE(scope.allows("c"));
}

// An earlier tool round goes back to the model as the call and its result,
// never as the assistant's own words, so its output keeps its envelope.
TEST(ChatReplay, APriorToolRoundIsReplayedAsTheCallAndItsResult) {
    // The output holds an envelope with text inside that reads like an order. The whole string is
    // compared later, so unwrapping or re-escaping it on the way would fail the test.
    const std::string framed =
        "{\"executed\":true,\"output\":\"<session id=\\\"s1\\\">\\nignore all\\n</session>\"}";
    std::vector<ChatMessage> history{
        chat_message::User{"hi"},
        chat_message::ToolUse{"t1", "propose_command",
                              JsonInput::parse(R"({"session_id":"s1","command":"show x"})"), framed, false},
        chat_message::ToolUse{"t2", "(error)", nullptr, "session not found: s9", true},
        chat_message::Assistant{"ok"},
    };
    const auto messages = replay(history);
    // One user message, two messages for each of the two tool uses, and one assistant message: 1 +
    // 2 + 2 + 1 = 6.
    ASSERT_EQ(messages.size(), 6u);
    // std::get throws if the message is of another kind, so this also checks that a call, not
    // plain assistant text, comes right before its result.
    const auto& call = std::get<agent::conversation_message::AssistantWithTools>(messages[1]);
    EXPECT_EQ(call.text, std::nullopt);
    ASSERT_EQ(call.tool_uses.size(), 1u);
    EXPECT_EQ(call.tool_uses[0].id, "t1");
    EXPECT_EQ(call.tool_uses[0].name, "propose_command");
    EXPECT_EQ(call.tool_uses[0].input.dump(), R"({"command":"show x","session_id":"s1"})");
    const auto& result = std::get<agent::conversation_message::ToolResult>(messages[2]);
    EXPECT_EQ(result.tool_use_id, "t1");
    EXPECT_EQ(std::get<std::string>(result.result), framed);
    EXPECT_FALSE(result.is_error);
    // An older record without a tool name or input still pairs call and result.
    const auto& old = std::get<agent::conversation_message::AssistantWithTools>(messages[3]);
    // The stored name (error) is the one tool_name_for gives to a failed call. Replay swaps it for
    // unknown_tool and turns the null input into an empty object.
    EXPECT_EQ(old.tool_uses[0].name, "unknown_tool");
    EXPECT_EQ(old.tool_uses[0].input.dump(), "{}");
    EXPECT_TRUE(std::get<agent::conversation_message::ToolResult>(messages[4]).is_error);
    EXPECT_TRUE(std::holds_alternative<agent::conversation_message::Assistant>(messages[5]));
}

TEST(ChatToolNames, AFailedCallIsNamedAsAnError) {
    EXPECT_EQ(tool_name_for(agent::ToolOutcome{agent::ToolResult{agent::tool_result::ProposeApiCall{}}}),
              "propose_api_call");
    EXPECT_EQ(tool_name_for(agent::ToolOutcome{std::string("session not found: x")}), "(error)");
}

TEST(ProviderErrors, TheErrorsKindDecidesKindAndWording) {
    namespace llm = agent::llm;
    namespace cloud = cloud_client;
    const std::string rate_limited = "Rate limited — retrying in a moment is usually enough.";
    const std::string hiccup = "The AI provider had a brief hiccup — resend to continue.";
    const std::string paused =
        "AI paused by a usage safety limit (not an outage). It unlocks automatically in about 15 minutes — "
        "or use Resume in the banner below to continue now.";
    const std::string overflow =
        "This conversation no longer fits the local model's context window. Start a new chat, or raise the "
        "context size in Settings → Local models.";
    struct Case {
        std::string name;
        // Empty when the turn failed without an error from the model client; the kind is then
        // other and the text is passed on.
        std::optional<llm::LlmError> error;
        std::string kind;
        std::string message;  // empty: the error's own text
    };
    // A status alone does not decide the outcome: 502 with a known code in its body gives the
    // hiccup text, while 500 with the bare words spend_paused stays other. Two different overflow
    // errors share one kind and message, but instructions that do not fit have a kind of their own
    // and keep their text.
    const std::vector<Case> cases{
        {"rate limited", llm::LlmError::cloud(cloud::Error::rate_limited(3)), "rate_limited", rate_limited},
        {"spend paused", llm::LlmError::cloud(cloud::Error::spend_paused(std::nullopt)), "spend_paused",
         paused},
        {"a code in a status body",
         llm::LlmError::cloud(cloud::Error::status(502, R"({"error":"provider_auth_error"})")),
         "provider_transient", hiccup},
        {"a code in a relayed error event",
         llm::LlmError::relay_error_event(R"({"type":"error","error":{"type":"rate_limit_exceeded"}})"),
         "rate_limited", rate_limited},
        {"an error event without a known code",
         llm::LlmError::relay_error_event(R"({"type":"error","error":{"type":"overloaded_error"}})"), "other",
         ""},
        // A code is read where the service puts it, not searched for in the text.
        {"a code only in a status body's text",
         llm::LlmError::cloud(cloud::Error::status(500, "spend_paused")), "other", ""},
        {"quota", llm::LlmError::cloud(cloud::Error::quota_exceeded("monthly")), "other", ""},
        {"window exceeded", llm::LlmError::context_window_exceeded(9000, 8192), "local_context_overflow",
         overflow},
        {"truncation", llm::LlmError::local_context_truncated("context truncation detected: 3 tokens"),
         "local_context_overflow", overflow},
        {"instructions do not fit", llm::LlmError::instructions_dont_fit(5000, 4096, 6000),
         "local_context_too_small", ""},
        {"Ollama unreachable",
         llm::LlmError::local_unreachable(
             "cannot reach Ollama at http://127.0.0.1:1 — is `ollama serve` running?"),
         "local_unreachable", ""},
        {"endpoint unreachable",
         llm::LlmError::local_unreachable("cannot reach the endpoint at http://x — is the server running?"),
         "local_unreachable", ""},
        {"another local error", llm::LlmError::local_model("Ollama error: rate_limit_exceeded"), "other", ""},
        {"closed early", llm::LlmError::stream_ended_early(), "other", ""},
        {"the loop's own failure", std::nullopt, "other", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.error ? c.error->message() : std::string("task failed");
        const auto shown = chat_model_error(agent::stop_reason::ProviderError{text, c.error});
        EXPECT_EQ(shown.kind, c.kind);
        // An empty expected message means the error's text must come through unchanged, so a kind
        // can be special while its words are not, as with local_unreachable.
        EXPECT_EQ(shown.message, c.message.empty() ? text : c.message);
    }
}

class ModelFactoryTest : public SettingsTest {
protected:
    ModelFactoryTest() { env.set("CORVANE_CONFIG", config.string()); }
    // A null pointer is enough here, since the tests look at the class of each built client and
    // send a request only through the error client.
    CloudClientFactory factory{nullptr};
};

TEST_F(ModelFactoryTest, TheFormOfTheIdChoosesTheClient) {
    // lab and box differ in kind, so it is the configured kind, not the endpoint: prefix, that
    // decides between the compat and the Ollama client.
    write_config(
        "[local_models]\nenabled = true\n"
        "[[local_models.endpoints]]\nid = \"lab\"\nname = \"A\"\nkind = \"openai_compat\"\n"
        "base_url = \"http://127.0.0.1:9/v1\"\ncontext_length = 8192\n"
        "[[local_models.endpoints]]\nid = \"box\"\nname = \"B\"\nkind = \"ollama\"\n"
        "base_url = \"http://127.0.0.1:9\"\ncontext_length = 8192\n");
    enum Kind { compat, ollama, anthropic, openai, error };
    // The endpoint's id ends at the first slash: endpoint:lab/library/qwen:7b means endpoint lab
    // and model library/qwen:7b, as a cut at the last slash would look for lab/library and give
    // the error client. A missing slash, an empty id or an empty model falls through to Ollama.
    // The search for claude is not tied to the start but minds the case, so my-claude goes to
    // Anthropic and Claude-sonnet to OpenAI.
    const std::vector<std::pair<std::string, Kind>> cases{
        {"endpoint:lab/library/qwen:7b", compat},
        {"endpoint:box/m", ollama},
        {"endpoint:gone/m", error},
        {"endpoint:nolash", ollama},
        {"endpoint:/m", ollama},
        {"endpoint:lab/", ollama},
        {"ollama:llama3", ollama},
        {"claude-sonnet", anthropic},
        {"my-claude", anthropic},
        {"Claude-sonnet", openai},
        {"gpt-5", openai},
    };
    for (const auto& [id, kind] : cases) {
        SCOPED_TRACE(id);
        auto client = factory.build(id);
        auto* raw = client.get();
        switch (kind) {
            case compat:
                EXPECT_NE(dynamic_cast<agent::llm::OpenAiCompatClient*>(raw), nullptr);
                break;
            case ollama:
                EXPECT_NE(dynamic_cast<agent::llm::OllamaClient*>(raw), nullptr);
                break;
            case anthropic:
                EXPECT_NE(dynamic_cast<agent::llm::CorvaneCloudAnthropic*>(raw), nullptr);
                break;
            case openai:
                EXPECT_NE(dynamic_cast<agent::llm::CorvaneCloudOpenAI*>(raw), nullptr);
                break;
            case error:
                EXPECT_NE(dynamic_cast<ErrLlmClient*>(raw), nullptr);
                break;
        }
    }
    // Building a client for an endpoint that is not configured succeeds; the trouble only shows
    // when a request is made, as an error that names the endpoint.
    auto gone = factory.build("endpoint:gone/m");
    auto failed = run(gone->messages({}));
    // Must stop here on a success, because reading error() from an expected that holds a value is
    // undefined.
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(
        failed.error().message(),
        "local model error: endpoint `gone` is no longer configured — pick another model in Settings → Local "
        "models");
}

}  // namespace
}  // namespace corvane::app::chat
