#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <condition_variable>

#include "app/approval/approval_dispatcher.hpp"
#include "app/captures/captures.hpp"
#include "app/chat/chat_state.hpp"
#include "app/chat/model_factory.hpp"
#include "app/tests/settings_test_support.hpp"
#include "policy/loader.hpp"
#include "testing/expected.hpp"
#include "tests/e2e/support/fake_model.hpp"

// Canary secrets handed raw to a whole chat turn by every producer the agent
// reads (the read tools, executed commands, API bodies, their error texts, the
// user's answers and message), each through the real dispatchers: none may
// reach the model's wire, the interface's events, the saved history or a saved
// command output. A model that obeys what a device printed may aim its calls
// at a secret: a cut just before it, a search for its value. Those rows hold
// the producers that cut or search text to doing so on redacted text, since
// no later redaction recognises a bare value or undoes what a match told.

namespace corvane::app::chat {
namespace gate_test {

namespace fs = std::filesystem;
using approval::ApiGateOutcome;
using approval::ProposeVerdict;
using core::inventory::Vendor;
using corvane::testing::Succeeds;
using settings::testing::SettingsTest;
using Fake = e2e::FakeModelServer;

// One producer's raw text, keyed by what the model's call names (a session,
// command, capture, API path or question), and what may not get out of it.
struct Row {
    std::string where;
    std::string tool;
    std::string key;
    Json args;
    std::string produced;
    bool fails = false;  // the producer fails with `produced` as its error text
    std::string secret;  // reaches no sink ("": the model named it itself)
    std::string result_has = {};
};

// Output whose line with the secret is cut by the command output cap just
// before the secret: the tail kept begins with the bare value.
std::string output_cut_at_secret() {
    const std::size_t tail = approval::ApprovalDispatcher::command_output_cap -
                             approval::ApprovalDispatcher::command_output_cap * 3 / 4;
    std::string after = "CanaryCut10x RW\n";
    while (after.size() + 80 < tail) after += std::string(79, '.') + "\n";
    after += std::string(tail - after.size() - 3, '.') + "R1#";
    std::string before;
    while (before.size() < 20000) before += std::string(79, '-') + "\n";
    return before + "snmp-server community " + after;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table{
        {"read_scrollback", "read_scrollback", "ssh-read", Json{{"session_id", "ssh-read"}},
         "R1# show run\nsnmp-server community CanaryRead01x RO\nR1#", false, "CanaryRead01x"},
        {"read_scrollback, secret split by terminal escapes", "read_scrollback", "ssh-esc",
         Json{{"session_id", "ssh-esc"}},
         "R2# show run\nsnmp-server community Canary\x1b[1mEsc02x\x1b[0m RO\nR2#", false, "Esc02x"},
        {"read_scrollback, secret written over a harmless line after a carriage return", "read_scrollback",
         "ssh-cr", Json{{"session_id", "ssh-cr"}},
         "R5# show run\nsnmp-server community harmless RO\rsnmp-server community CanaryCr03x RO\nR5#", false,
         "CanaryCr03x"},
        {"read_scrollback cut just before the secret", "read_scrollback", "ssh-tail",
         Json{{"session_id", "ssh-tail"}, {"max_bytes", 20}},
         "R3# show run\nsnmp-server community CanaryTail04x RO\nR3#", false, "CanaryTail04x"},
        // The needle is the model's own guess: what it must not learn is
        // whether the guess was right.
        {"read_scrollback searching for the secret", "read_scrollback", "ssh-needle",
         Json{{"session_id", "ssh-needle"}, {"match", "CanaryNeedle05x"}},
         "R4# show run\nsnmp-server community CanaryNeedle05x RO\nR4#", false, "", "(no lines matched)"},
        {"read_scrollback of an API session", "read_scrollback", "api-1", Json{{"session_id", "api-1"}},
         "GET /api/v1/me 200\n{\"cookie\":\"CanaryApiR06x\"}", false, "CanaryApiR06x"},
        {"query_capture", "query_capture", "c1",
         Json{{"capture_id", "c1"}, {"query", {{"kind", "overview"}}}},
         "frame 4: snmp-server community CanaryCapt07x RO", false, "CanaryCapt07x"},
        {"query_capture error", "query_capture", "c9",
         Json{{"capture_id", "c9"}, {"query", {{"kind", "overview"}}}},
         "no such field: enable secret CanaryCErr08x", true, "CanaryCErr08x"},
        {"propose_command", "propose_command", "show run",
         Json{{"session_id", "ssh-cmd"}, {"command", "show run"}},
         "show run\nsnmp-server community CanaryComd09x RW\nR1#", false, "CanaryComd09x"},
        {"propose_command, output cut at the cap", "propose_command", "show big",
         Json{{"session_id", "ssh-cmd"}, {"command", "show big"}}, output_cut_at_secret(), false,
         "CanaryCut10x"},
        {"propose_command error", "propose_command", "show fail",
         Json{{"session_id", "ssh-cmd"}, {"command", "show fail"}},
         "device refused: enable secret CanaryCmdE11x", true, "CanaryCmdE11x"},
        {"propose_api_call", "propose_api_call", "/api/v1/me",
         Json{{"session_id", "api-1"}, {"path", "/api/v1/me"}},
         R"({"session_token":"CanaryApiB12x-0123456789","name":"lab"})", false, "CanaryApiB12x"},
        {"propose_api_call error", "propose_api_call", "/api/v1/fail",
         Json{{"session_id", "api-1"}, {"path", "/api/v1/fail"}}, R"(HTTP 500: {"password":"CanaryApiE13x"})",
         true, "CanaryApiE13x"},
        {"ask_user", "ask_user", "which community?", Json{{"question", "which community?"}},
         "it is snmp-server community CanaryAnsw14x RO", false, "CanaryAnsw14x"},
        {"user message", "", "", Json(), "why does snmp-server community CanaryUser15x RO fail?", false,
         "CanaryUser15x"},
    };
    return table;
}

// Every row but the user's message is a tool call.
bool is_call(const Row& row) {
    return !row.tool.empty();
}

const Row& row_for(std::string_view tool, std::string_view key) {
    for (const auto& r : rows())
        if (r.tool == tool && r.key == key) return r;
    throw std::logic_error(fmt::format("no row for {} {}", tool, key));
}

std::string call_id(std::size_t index) {
    return fmt::format("call_{}", index);
}

agent::SessionMeta meta(std::string id, std::string device, Vendor vendor, agent::SessionKind kind) {
    agent::SessionMeta m;
    m.session_id = std::move(id);
    m.device = std::move(device);
    m.vendor = std::move(vendor);
    m.kind = kind;
    m.opened_at = "2026-12-17T03:00:00Z";
    return m;
}

class Sessions final : public agent::ScrollbackSource {
public:
    std::optional<agent::ScrollbackSnapshot> snapshot(std::string_view id) const override {
        if (id == "ssh-cmd") return agent::ScrollbackSnapshot{"R1#"};
        for (const auto& r : rows())
            if (r.tool == "read_scrollback" && r.key == id)
                return agent::ScrollbackSnapshot{r.produced, false, id == "api-1"};
        return std::nullopt;
    }
    std::vector<agent::SessionMeta> list() const override {
        const Vendor junos(Vendor::Kind::junos);
        return {meta("ssh-read", "R1", junos, agent::SessionKind::ssh),
                meta("ssh-esc", "R2", junos, agent::SessionKind::ssh),
                meta("ssh-cr", "R5", junos, agent::SessionKind::ssh),
                meta("ssh-tail", "R3", junos, agent::SessionKind::ssh),
                meta("ssh-needle", "R4", junos, agent::SessionKind::ssh),
                meta("ssh-cmd", "R1", junos, agent::SessionKind::ssh),
                meta("api-1", "controller", Vendor(), agent::SessionKind::api)};
    }
};

class Captures final : public agent::CaptureSource {
public:
    std::vector<agent::CaptureMeta> list() const override {
        return {{"c1", "wan.pcap", "1s", 4, 400, false}};
    }
    std::expected<agent::CaptureAnswer, agent::CaptureQueryError> query(
        const std::optional<std::string>& id, const agent::CaptureQueryKind&) const override {
        const Row& row = row_for("query_capture", id.value_or(""));
        if (row.fails) return std::unexpected(agent::CaptureQueryError::other(row.produced));
        return agent::CaptureAnswer{std::nullopt, row.produced, false};
    }
};

// The device: answers each command with its row's text.
class Executor final : public agent::SessionExecutor {
public:
    asio::awaitable<std::optional<std::string>> not_ready(std::string) override { co_return std::nullopt; }
    asio::awaitable<std::optional<Vendor>> vendor_for(std::string id) override {
        if (id == "ssh-cmd") co_return Vendor(Vendor::Kind::junos);
        co_return std::nullopt;
    }
    asio::awaitable<std::expected<agent::Capture, agent::AgentError>> run_command(
        std::string, std::string command, std::chrono::steady_clock::duration,
        std::chrono::steady_clock::duration) override {
        const Row& row = row_for("propose_command", command);
        if (row.fails) co_return std::unexpected(agent::AgentError::dispatcher(row.produced));
        co_return agent::Capture{row.produced, agent::CaptureEnd::quiet, true};
    }
};

class Api final : public approval::ApiExecutor {
public:
    asio::awaitable<ApiGateOutcome> gate(std::string id, std::string) override {
        if (id != "api-1") co_return approval::api_gate::SessionNotFound{};
        co_return approval::api_gate::Allowed{};
    }
    asio::awaitable<std::expected<std::string, agent::AgentError>> run_get(std::string,
                                                                           std::string path) override {
        const Row& row = row_for("propose_api_call", path);
        if (row.fails) co_return std::unexpected(agent::AgentError::dispatcher(row.produced));
        co_return row.produced;
    }
};

// The user: approves everything and answers each question with its row.
class User final : public approval::ApprovalChannel {
public:
    asio::awaitable<std::expected<ProposeVerdict, agent::AgentError>> request_command_approval(
        std::string, std::string, std::string, std::string, bool) override {
        co_return ProposeVerdict{ProposeVerdict::Kind::approve, std::nullopt};
    }
    asio::awaitable<std::expected<std::string, agent::AgentError>> request_user_input(
        std::string, std::string question) override {
        co_return row_for("ask_user", question).produced;
    }
    asio::awaitable<std::expected<ProposeVerdict, agent::AgentError>> request_api_call_approval(
        std::string, std::string, std::string, std::string) override {
        co_return ProposeVerdict{ProposeVerdict::Kind::approve, std::nullopt};
    }
};

std::shared_ptr<const policy::PolicyEngine> show_only() {
    std::vector<policy::VendorPolicyPair> pairs;
    auto loaded =
        policy::load_text("junos.yaml", "mode: gated\nprecedence: block-wins\nallowed: ['^show ']\n");
    EXPECT_TRUE(loaded.has_value());
    if (loaded) pairs.push_back(std::move(*loaded));
    return std::make_shared<const policy::PolicyEngine>(
        policy::PolicyEngine::from_policies(std::move(pairs)));
}

// The application's approval dispatcher over the fake device, controller and user.
class Approvals final : public ChatApprovals {
public:
    asio::awaitable<void> cancel_chat_approvals(AppHandle&, std::string) override { co_return; }
    std::shared_ptr<agent::ToolDispatcher> turn_dispatcher(AppHandle&, Turn turn) override {
        return std::make_shared<approval::ApprovalDispatcher>(approval::ApprovalDispatcherParts{
            std::move(turn.read_only), show_only(), std::move(turn.redactor), std::make_shared<User>(),
            std::make_shared<Executor>(), std::make_shared<Api>(), std::move(turn.chat_id),
            std::move(turn.always_allow), std::move(turn.auto_approve_gets), std::move(turn.ledger),
            std::move(turn.sessions), std::make_shared<approval::UnfinishedCommands>(),
            std::move(turn.in_flight), std::move(turn.envelope_mark)});
    }
};

// Every event with its payload; tells when a turn has completed.
class EventLog final : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), payload);
        if (event.ends_with(":completed")) m_completed = true;
        m_changed.notify_all();
    }
    bool wait_completed() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_completed; });
    }
    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, Json>> m_events;
    bool m_completed = false;
};

// A JSON text and every string inside it decoded, strings that are JSON
// themselves (a tool result in a request) read the same way: a secret hidden
// by an escape is still found.
std::string readable(const std::string& json_text) {
    std::string out = json_text + "\n";
    const auto walk = [&](const auto& self, const JsonInput& j) -> void {
        if (j.is_string()) {
            const auto& text = j.get_ref<const std::string&>();
            out += text + "\n";
            const JsonInput inner = JsonInput::parse(text, nullptr, false);
            if (!inner.is_discarded() && inner.is_structured()) self(self, inner);
        } else if (j.is_structured()) {
            for (const auto& item : j) self(self, item);
        }
    };
    const JsonInput parsed = JsonInput::parse(json_text, nullptr, false);
    if (!parsed.is_discarded()) walk(walk, parsed);
    return out;
}

std::string folder_text(const fs::path& folder) {
    std::string all;
    if (!fs::exists(folder)) return all;
    for (const auto& entry : fs::directory_iterator(folder))
        all += readable(corvane::testing::read_file(entry.path()));
    return all;
}

class RedactionGateTest : public SettingsTest {};

TEST_F(RedactionGateTest, NoCanaryReachesTheModelTheEventsTheHistoryOrASavedOutput) {
    Fake model;
    const fs::path history = dir / "chats";
    write_config(
        fmt::format("[local_models]\nenabled = true\n"
                    "[[local_models.endpoints]]\nid = \"fake\"\nname = \"Fake\"\nkind = \"openai_compat\"\n"
                    "base_url = \"{}\"\ncontext_length = 32768\n"
                    "[agent_chat]\npersist_history = true\nhistory_dir = \"{}\"\n",
                    model.base_url(), history.string()));
    env.set("CORVANE_CONFIG", config.string());

    // One round calls every producer, the next ends the turn.
    Fake::Answer calls;
    int index = 0;
    for (std::size_t i = 0; i < rows().size(); ++i)
        if (is_call(rows()[i]))
            calls.events.push_back(
                Fake::tool_call_chunk(index++, call_id(i), rows()[i].tool, rows()[i].args));
    calls.events.push_back(Fake::finish_chunk("tool_calls"));
    model.script(std::move(calls));
    model.script({{Fake::text_chunk("done"), Fake::finish_chunk("stop")}, std::nullopt});

    auto chats = ChatState::with_factory(std::make_unique<CloudClientFactory>(nullptr),
                                         [] { return std::make_shared<const Sessions>(); });
    chats->set_approvals(std::make_shared<Approvals>());
    chats->set_captures(std::make_shared<const Captures>());
    EventLog log;
    AppHandle app{log, [](int) {}};

    const std::string chat = run(chats->create("endpoint:fake/lab-model"));
    ASSERT_THAT(run(chats->send_message(app, nullptr, chat, row_for("", "").produced)), Succeeds());
    ASSERT_TRUE(log.wait_completed());
    std::string saved_history;
    // The history is written just after the completion is told.
    for (int i = 0; i < 1200 && saved_history.find("done") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        saved_history = folder_text(history);
    }
    ASSERT_THAT(saved_history, ::testing::HasSubstr("done"));

    // The user saves what each command printed.
    const fs::path outputs = dir / "captures";
    for (const auto& row : rows()) {
        if (row.tool == "propose_command" && !row.fails) {
            ASSERT_THAT(
                captures::save_record(outputs, captures::new_record("R1 " + row.key, row.key, row.produced)),
                Succeeds());
        }
    }

    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string to_model;
    for (const auto& body : requests) to_model += readable(body);
    std::string all_events;
    std::map<std::string, std::string> results;  // by call id, as the interface is told
    for (const auto& [name, payload] : log.events()) {
        all_events += name + " " + readable(payload.dump()) + "\n";
        if (name.ends_with(":tool-use-end")) results[payload["id"]] = payload["output"];
    }
    const std::string saved_outputs = folder_text(outputs);
    const std::map<std::string_view, const std::string*> sinks{{"model's wire", &to_model},
                                                               {"interface's events", &all_events},
                                                               {"chat history", &saved_history},
                                                               {"saved outputs", &saved_outputs}};

    for (std::size_t i = 0; i < rows().size(); ++i) {
        const Row& row = rows()[i];
        SCOPED_TRACE(row.where);
        if (is_call(row)) {
            ASSERT_TRUE(results.contains(call_id(i))) << "the call never ran";
            // Every call produced what its row says, not a refusal of the call.
            EXPECT_EQ(results[call_id(i)].find("not found"), std::string::npos) << results[call_id(i)];
            if (!row.result_has.empty()) {
                EXPECT_THAT(results[call_id(i)], ::testing::HasSubstr(row.result_has));
            }
        }
        if (row.secret.empty()) continue;
        for (const auto& [sink, text] : sinks) {
            EXPECT_EQ(text->find(row.secret), std::string::npos) << "the secret reached the " << sink;
        }
    }
    // Redacted, not dropped: the model reads the markers where the secrets were.
    EXPECT_THAT(requests.back(), ::testing::HasSubstr("[REDACTED:snmp-community#"));
    EXPECT_THAT(saved_outputs, ::testing::HasSubstr("[REDACTED:snmp-community]"));
}

}  // namespace gate_test
}  // namespace corvane::app::chat
