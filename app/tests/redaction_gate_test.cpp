#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <condition_variable>

#include "agent/llm/relay_messages.hpp"
#include "app/chat/chat_state.hpp"
#include "app/tests/settings_test_support.hpp"
#include "testing/expected.hpp"

// Canary secrets handed raw to the chat by every kind of tool result, by the
// error paths and by the user, through a whole turn: none may reach the
// scripted model, the interface's events or the saved history.

namespace corvane::app::chat {
namespace gate_test {

namespace fs = std::filesystem;
using corvane::testing::Succeeds;
using settings::testing::SettingsTest;

// Where each canary enters the turn, the text it enters with, and the marker
// its redaction leaves in what the model reads.
struct Canary {
    std::string_view where;
    std::string_view secret;
    std::string_view text;
};

const std::vector<Canary>& canaries() {
    static const std::vector<Canary> table{
        {"read_scrollback", "CanaryRead01x", "R1# show run\nsnmp-server community CanaryRead01x RO\nR1#"},
        {"query_capture", "CanaryCapt02x", "frame 4: snmp-server community CanaryCapt02x RO"},
        {"query_capture error", "CanaryCErr03x", "no such field: enable secret CanaryCErr03x"},
        {"propose_command", "CanaryComd04x", "snmp-server community CanaryComd04x RW\nR1#"},
        {"propose_command error", "CanaryCmdE05x", "device refused: enable secret CanaryCmdE05x"},
        {"propose_api_call", "CanaryApiB06x-0123456789", R"({"session_token":"CanaryApiB06x-0123456789"})"},
        {"ask_user", "CanaryAnsw07x", "it is snmp-server community CanaryAnsw07x RO"},
        {"user message", "CanaryUser08x", "why does snmp-server community CanaryUser08x RO fail?"},
    };
    return table;
}

std::string text_of(std::string_view where) {
    for (const auto& c : canaries())
        if (c.where == where) return std::string(c.text);
    throw std::logic_error("no canary for " + std::string(where));
}

class Sessions final : public agent::ScrollbackSource {
public:
    std::optional<agent::ScrollbackSnapshot> snapshot(std::string_view id) const override {
        if (id != "dev-1") return std::nullopt;
        return agent::ScrollbackSnapshot{text_of("read_scrollback"), false, false};
    }
    std::vector<agent::SessionMeta> list() const override {
        agent::SessionMeta meta;
        meta.session_id = "dev-1";
        meta.device = "R1";
        meta.opened_at = "2026-12-17T03:00:00Z";
        return {meta};
    }
};

class Captures final : public agent::CaptureSource {
public:
    std::vector<agent::CaptureMeta> list() const override {
        return {{"c1", "wan.pcap", "1s", 4, 400, false}};
    }
    std::expected<agent::CaptureAnswer, agent::CaptureQueryError> query(
        const std::optional<std::string>& id, const agent::CaptureQueryKind&) const override {
        if (id == "c1") return agent::CaptureAnswer{std::nullopt, text_of("query_capture"), false};
        return std::unexpected(agent::CaptureQueryError::other(text_of("query_capture error")));
    }
};

// The producers behind the approval side, handing the chat raw text.
class RawProducers final : public agent::ToolDispatcher {
public:
    explicit RawProducers(std::shared_ptr<agent::ToolDispatcher> read_only)
        : m_read_only(std::move(read_only)) {}
    asio::awaitable<std::expected<agent::ToolResult, agent::AgentError>> dispatch(
        agent::ToolCall call) override {
        if (const auto* command = std::get_if<agent::ProposeCommandInput>(&call)) {
            if (command->command == "fail")
                co_return std::unexpected(agent::AgentError::dispatcher(text_of("propose_command error")));
            co_return agent::tool_result::ProposeCommand{text_of("propose_command"), true};
        }
        if (std::holds_alternative<agent::ProposeApiCallInput>(call))
            co_return agent::tool_result::ProposeApiCall{text_of("propose_api_call"), true};
        if (std::holds_alternative<agent::AskUserInput>(call))
            co_return agent::tool_result::AskUser{text_of("ask_user")};
        co_return co_await m_read_only->dispatch(std::move(call));
    }

private:
    std::shared_ptr<agent::ToolDispatcher> m_read_only;
};

class RawApprovals final : public ChatApprovals {
public:
    asio::awaitable<void> cancel_chat_approvals(AppHandle&, std::string) override { co_return; }
    std::shared_ptr<agent::ToolDispatcher> turn_dispatcher(AppHandle&, Turn turn) override {
        return std::make_shared<RawProducers>(std::move(turn.read_only));
    }
};

// Every round's request, as the provider's wire would carry it.
class ScriptedModel final : public agent::llm::LlmClient {
public:
    struct Shared {
        std::mutex mutex;
        std::vector<std::string> requests;
    };
    explicit ScriptedModel(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    asio::awaitable<std::expected<std::unique_ptr<agent::llm::LlmStream>, agent::llm::LlmError>> messages(
        agent::llm::LlmRequest request) override {
        std::size_t round = 0;
        {
            std::lock_guard lock(m_shared->mutex);
            round = m_shared->requests.size();
            m_shared->requests.push_back(agent::llm::anthropic_messages(request.messages).dump());
        }
        std::vector<agent::llm::LlmItem> items;
        auto use = [&](std::string id, std::string name, Json input) {
            items.emplace_back(
                agent::llm::event::ToolUse{{std::move(id), std::move(name), std::move(input)}});
        };
        if (round == 0) {
            use("t0", "list_open_sessions", Json::object());
        } else if (round == 1) {
            use("t1", "read_scrollback", {{"session_id", "s1"}});
            use("t2", "query_capture", {{"capture_id", "c1"}, {"query", {{"kind", "overview"}}}});
            use("t3", "query_capture", {{"capture_id", "c9"}, {"query", {{"kind", "overview"}}}});
            use("t4", "propose_command", {{"session_id", "s1"}, {"command", "show run"}});
            use("t5", "propose_command", {{"session_id", "s1"}, {"command", "fail"}});
            use("t6", "propose_api_call", {{"session_id", "s1"}, {"path", "/api/v1/me"}});
            use("t7", "ask_user", {{"question", "which community?"}});
        } else {
            items.emplace_back(agent::llm::event::TextDelta{"done"});
        }
        items.emplace_back(agent::llm::event::Completed{{10, 0, 0, 5}});
        co_return std::make_unique<Stream>(std::move(items));
    }

private:
    class Stream final : public agent::llm::LlmStream {
    public:
        explicit Stream(std::vector<agent::llm::LlmItem> items) : m_items(std::move(items)) {}
        asio::awaitable<std::optional<agent::llm::LlmItem>> next() override {
            if (m_next >= m_items.size()) co_return std::nullopt;
            co_return m_items[m_next++];
        }

    private:
        std::vector<agent::llm::LlmItem> m_items;
        std::size_t m_next = 0;
    };
    std::shared_ptr<Shared> m_shared;
};

class ScriptedFactory final : public LlmClientFactory {
public:
    std::unique_ptr<agent::llm::LlmClient> build(std::string_view) const override {
        return std::make_unique<ScriptedModel>(shared);
    }
    std::shared_ptr<ScriptedModel::Shared> shared = std::make_shared<ScriptedModel::Shared>();
};

// Every event with its payload; tells when a turn has completed.
class EventLog final : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::string(event) + " " + payload.dump());
        if (event.ends_with(":completed")) m_completed = true;
        m_changed.notify_all();
    }
    bool wait_completed() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_completed; });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    bool m_completed = false;
};

std::string history_text(const fs::path& folder) {
    std::string all;
    if (!fs::exists(folder)) return all;
    for (const auto& entry : fs::directory_iterator(folder)) all += corvane::testing::read_file(entry.path());
    return all;
}

class RedactionGateTest : public SettingsTest {};

TEST_F(RedactionGateTest, NoCanaryReachesTheModelTheEventsOrTheHistory) {
    const fs::path history = dir / "chats";
    write_config(
        fmt::format("[agent_chat]\npersist_history = true\nhistory_dir = \"{}\"\n", history.string()));
    env.set("CORVANE_CONFIG", config.string());

    auto factory = std::make_unique<ScriptedFactory>();
    auto model = factory->shared;
    auto chats =
        ChatState::with_factory(std::move(factory), [] { return std::make_shared<const Sessions>(); });
    chats->set_approvals(std::make_shared<RawApprovals>());
    chats->set_captures(std::make_shared<const Captures>());
    EventLog log;
    AppHandle app{log, [](int) {}};

    const std::string chat = run(chats->create("m"));
    ASSERT_THAT(run(chats->send_message(app, nullptr, chat, text_of("user message"))), Succeeds());
    ASSERT_TRUE(log.wait_completed());
    // The history is written just after the completion is told.
    std::string saved;
    for (int i = 0; i < 1200 && saved.find("done") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        saved = history_text(history);
    }

    std::vector<std::string> model_requests;
    {
        std::lock_guard lock(model->mutex);
        model_requests = model->requests;
    }
    ASSERT_EQ(model_requests.size(), 3u);
    // Every path ran: the last request holds the results of all seven calls.
    const std::string& last = model_requests.back();
    for (std::string_view id : {"t1", "t2", "t3", "t4", "t5", "t6", "t7"})
        EXPECT_THAT(last, ::testing::HasSubstr(fmt::format("\"tool_use_id\":\"{}\"", id)));
    EXPECT_THAT(saved, ::testing::HasSubstr("done"));

    const auto events = log.events();
    std::string all_events;
    for (const auto& e : events) all_events += e + "\n";

    struct GateSink {
        std::string_view name;
        std::string text;
    };
    std::string requests;
    for (const auto& r : model_requests) requests += r;
    const std::vector<GateSink> sinks{
        {"model request", requests}, {"events", all_events}, {"history", saved}};
    for (const auto& canary : canaries()) {
        for (const auto& sink : sinks) {
            EXPECT_EQ(sink.text.find(canary.secret), std::string::npos)
                << canary.where << " reached the " << sink.name;
        }
    }
    EXPECT_THAT(last, ::testing::HasSubstr("[REDACTED:snmp-community#"));
}

}  // namespace gate_test
}  // namespace corvane::app::chat
