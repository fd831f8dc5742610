/*
 * Drives ApprovalDispatcher through in-memory fakes, from a tool call to the text the model gets
 * back. A command must pass the policy gate, the prompt checks and the user's verdict or a
 * remembered rule before it reaches the executor, whose capture is then wrapped in a session
 * envelope. The fixture builds a new dispatcher for each call, so what is remembered between calls
 * lives in the shared rules, ledger and unfinished marks. Tests script the fakes first and then
 * read what was asked and run. The ChatScope tests use the scoped source and executor without a
 * dispatcher.
 */
#include "app/approval/approval_dispatcher.hpp"

#include <deque>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "policy/loader.hpp"
#include "rt/rt.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"

namespace corvane::app::approval {
namespace {

using agent::Capture;
using agent::CaptureEnd;
using agent::SessionMeta;
using agent::ToolResult;
using core::inventory::Vendor;
using corvane::testing::FailsWith;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// "show secret keys" matches both lists, and block-wins settles it as denied; "configure terminal"
// matches neither list and falls to the default deny.
constexpr std::string_view kGated =
    "mode: gated\nprecedence: block-wins\nallowed: ['^show ']\nblocked: ['^show secret']\n";
constexpr std::string_view kOpen = "mode: unrestricted\nwarning: anything goes\n";

// The policy texts name no vendor, so the file name given to load_text is what ties each one to
// its vendor.
std::shared_ptr<const policy::PolicyEngine> engine() {
    std::vector<policy::VendorPolicyPair> pairs;
    for (auto [file, yaml] : {std::pair{"junos.yaml", kGated},
                              {"nxos.yaml", kGated},
                              {"unifi.yaml", kGated},
                              {"acme.yaml", kGated},
                              {"linux.yaml", kOpen}}) {
        auto loaded = policy::load_text(file, yaml);
        // The message is evaluated only when the check fails, so error() is not called on a loaded
        // policy.
        EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
        if (loaded) pairs.push_back(std::move(*loaded));
    }
    return std::make_shared<const policy::PolicyEngine>(
        policy::PolicyEngine::from_policies(std::move(pairs)));
}

SessionMeta row(std::string id, std::string device, Vendor vendor) {
    SessionMeta m;
    m.session_id = std::move(id);
    m.device = std::move(device);
    m.vendor = std::move(vendor);
    return m;
}

class FakeSessions : public agent::ScrollbackSource {
public:
    std::vector<SessionMeta> rows;
    // std::less<> lets find take the string_view directly, without building a std::string key.
    std::map<std::string, std::string, std::less<>> texts;
    // A session exists only if it has a row; an entry in texts alone gives nullopt. A row without
    // a text yields "text of id-a", which does not end at a prompt, and the tests of unfinished
    // commands depend on that.
    std::optional<agent::ScrollbackSnapshot> snapshot(std::string_view id) const override {
        for (const auto& r : rows) {
            if (r.session_id != id) continue;
            const auto text = texts.find(id);
            return agent::ScrollbackSnapshot{text != texts.end() ? text->second : "text of " + r.session_id};
        }
        return std::nullopt;
    }
    std::vector<SessionMeta> list() const override { return rows; }
};

// Runs nothing: records what would have been written and answers as scripted.
class FakeExecutor : public agent::SessionExecutor {
public:
    std::shared_ptr<FakeSessions> sessions;
    std::vector<std::pair<std::string, std::string>> ran;
    // The last member is unset, so the dispatcher judges from the text whether the command
    // finished. When it is false, the command counts as unfinished whatever the text.
    Capture answer{"router# ", CaptureEnd::quiet, std::nullopt};
    bool vanish_before_run = false;
    std::optional<std::string> refusal;

    asio::awaitable<std::optional<std::string>> not_ready(std::string) override { co_return refusal; }

    asio::awaitable<std::optional<Vendor>> vendor_for(std::string id) override {
        for (const auto& r : sessions->rows)
            if (r.session_id == id) co_return r.vendor;
        co_return std::nullopt;
    }
    asio::awaitable<std::expected<Capture, agent::AgentError>> run_command(
        std::string id, std::string command, std::chrono::steady_clock::duration,
        std::chrono::steady_clock::duration) override {
        // Checked before recording, so ran lists only commands that would have reached the device.
        // The error carries the id given here.
        if (vanish_before_run) co_return std::unexpected(agent::AgentError::session_not_found(id));
        ran.emplace_back(id, command);
        co_return answer;
    }
};

// One record serves all three kinds of request. For a question, command holds the question and
// gate is "question"; for an API call, command holds the path.
struct Asked {
    std::string session_id;
    std::string command;
    std::string gate;
    bool allow_auto_approve;
};

class FakeChannel : public ApprovalChannel {
public:
    std::vector<Asked> asked;
    std::deque<ProposeVerdict> verdicts;
    asio::awaitable<std::expected<ProposeVerdict, agent::AgentError>> request_command_approval(
        std::string, std::string session_id, std::string command, std::string gate, bool allow) override {
        asked.push_back({session_id, command, gate, allow});
        co_return next();
    }
    asio::awaitable<std::expected<std::string, agent::AgentError>> request_user_input(
        std::string, std::string q) override {
        asked.push_back({"", q, "question", false});
        co_return "answer to " + q;
    }
    asio::awaitable<std::expected<ProposeVerdict, agent::AgentError>> request_api_call_approval(
        std::string, std::string session_id, std::string path, std::string gate) override {
        asked.push_back({session_id, path, gate, false});
        co_return next();
    }

private:
    // Verdicts are used up in order and an empty queue approves. After a single queued deny, the
    // first request is denied and the second approved.
    ProposeVerdict next() {
        if (verdicts.empty()) return {ProposeVerdict::Kind::approve, std::nullopt};
        auto v = std::move(verdicts.front());
        verdicts.pop_front();
        return v;
    }
};

class FakeApi : public ApiExecutor {
public:
    asio::awaitable<ApiGateOutcome> gate(std::string id, std::string path) override {
        if (id != "api-1") co_return api_gate::SessionNotFound{};
        if (!path.starts_with("/api/")) co_return api_gate::Refused{"path outside the API"};
        co_return api_gate::Allowed{};
    }
    asio::awaitable<std::expected<std::string, agent::AgentError>> run_get(std::string,
                                                                           std::string path) override {
        ++gets;
        co_return R"({"path":")" + path + R"("})";
    }
    int gets = 0;
};

// Gives the same answer to any call, so the result shows that a call was handed on to the inner
// dispatcher.
class InnerDispatcher : public agent::ToolDispatcher {
public:
    asio::awaitable<std::expected<ToolResult, agent::AgentError>> dispatch(agent::ToolCall) override {
        co_return agent::tool_result::ListOpenSessions{};
    }
};

ProposeVerdict always(std::string_view pattern) {
    return {ProposeVerdict::Kind::always_allow_regex, policy::Pattern::compile(pattern).value()};
}

class ApprovalDispatcherTest : public ::testing::Test {
protected:
    // id-a and id-b share a device, which lets a test tell a rule kept per session from one kept
    // per device. api-1 is the one id that FakeApi knows.
    ApprovalDispatcherTest() {
        raw->rows = {row("id-a", "edge/r1", Vendor(Vendor::Kind::junos)),
                     row("id-b", "edge/r1", Vendor(Vendor::Kind::junos)),
                     row("id-n", "core-nx", Vendor(Vendor::Kind::nxos)),
                     row("id-u", "ap", Vendor(Vendor::Kind::unifi)),
                     row("id-x", "acme", Vendor::from_tag("acme")),
                     row("id-l", "linux", Vendor(Vendor::Kind::linux)),
                     row("api-1", "controller", Vendor())};
        executor->sessions = raw;
        scoped = std::make_shared<ScopedScrollbackSource>(raw, scope, ledger);
    }

    // The inner dispatcher and the redactor are new on each call, while the other parts come from
    // the fixture. Two calls with the same chat_id therefore act as one chat; another chat_id
    // shares the marks but not the remembered rules.
    std::shared_ptr<ApprovalDispatcher> dispatcher(std::string chat_id = "chat-1") {
        return std::make_shared<ApprovalDispatcher>(
            ApprovalDispatcherParts{std::make_shared<InnerDispatcher>(), policies,
                                    std::make_shared<redact::SharedConversationRedactor>(), channel, executor,
                                    api, std::move(chat_id), rules, auto_gets, ledger, scoped, unfinished});
    }

    // For calls expected to give a result, refusals included. An error fails the test without
    // stopping it, so a test that expects an error calls dispatch itself.
    ToolResult call(agent::ToolCall c, std::string chat_id = "chat-1") {
        auto d = dispatcher(std::move(chat_id));
        auto r = testing::block_on(runtime.executor(), d->dispatch(std::move(c)));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        return r ? *r : ToolResult{};
    }
    // Refusals also arrive as ProposeCommand results, so the same helper reads both envelopes and
    // refusal texts.
    std::string command_output(std::string session, std::string command, std::string chat_id = "chat-1") {
        auto r = call(agent::ProposeCommandInput{std::move(session), std::move(command)}, std::move(chat_id));
        return std::get<agent::tool_result::ProposeCommand>(r).output;
    }

    rt::Runtime runtime{2, 1};
    std::shared_ptr<const policy::PolicyEngine> policies = engine();
    std::shared_ptr<FakeSessions> raw = std::make_shared<FakeSessions>();
    SharedScope scope;
    SessionLedger ledger;
    std::shared_ptr<ScopedScrollbackSource> scoped;
    std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
    std::shared_ptr<AlwaysAllowMap> rules = new_always_allow_map();
    std::shared_ptr<std::atomic<bool>> auto_gets = std::make_shared<std::atomic<bool>>(false);
    // Holds the sessions whose last command did not return to the prompt. It must outlive a single
    // dispatcher, because a new one judges the next command.
    std::shared_ptr<UnfinishedCommands> unfinished = std::make_shared<UnfinishedCommands>();
};

TEST_F(ApprovalDispatcherTest, AnAliasRunsOnItsSessionAndFramesWithTheAlias) {
    (void)scoped->list();  // hands out s1.. in id order
    EXPECT_EQ(command_output("s1", "show version"),
              "<session id=\"s1\" device=\"edge/r1\">\nrouter# \n</session>");
    ASSERT_EQ(channel->asked.size(), 1u);
    // The channel and the executor get the real id; the text for the model carries the alias.
    EXPECT_EQ(channel->asked[0].session_id, "id-a");
    EXPECT_EQ(channel->asked[0].gate, "allow");
    EXPECT_TRUE(channel->asked[0].allow_auto_approve);
    EXPECT_THAT(executor->ran, ElementsAre(std::pair<std::string, std::string>{"id-a", "show version"}));
    EXPECT_EQ(scoped->list()[0].commands_run, 1u);
}

// Three refusals at three stages: the gate, the session lookup and the user. Each comes back as
// the tool's output and not as an error.
TEST_F(ApprovalDispatcherTest, RefusalsAreResultsAndNothingRuns) {
    EXPECT_EQ(
        command_output("id-n", "configure terminal"),
        "Corvane's policy gate denied this command \u2014 the device never received it. "
        "default-deny: no allowed match. See Policies \u00a7nxos in your instructions for what this vendor "
        "allows.");
    EXPECT_EQ(command_output("nope", "show version"), "session not found: nope");
    channel->verdicts.push_back({ProposeVerdict::Kind::deny, std::nullopt});
    EXPECT_EQ(command_output("id-a", "show version"), "user denied execution");
    EXPECT_THAT(executor->ran, IsEmpty());
    // Only the last of the three got as far as the user; the other two ended before anything was
    // asked.
    EXPECT_EQ(channel->asked.size(), 1u);
}

// What is asked, remembered and run is the canonical form that was judged.
TEST_F(ApprovalDispatcherTest, TheCanonicalFormIsAskedAndRun) {
    // The anchored pattern fits neither input as typed. It covers the second call only because
    // matching is done on "show version", with spacing and capitals already normalised.
    channel->verdicts.push_back(always("^show version$"));
    (void)command_output("id-a", "  SHOW   version ");
    (void)command_output("id-a", "show    version");  // remembered
    ASSERT_EQ(channel->asked.size(), 1u);
    EXPECT_EQ(channel->asked[0].command, "show version");
    EXPECT_THAT(executor->ran, ElementsAre(std::pair<std::string, std::string>{"id-a", "show version"},
                                           std::pair<std::string, std::string>{"id-a", "show version"}));
}

// Off the device's prompt nothing is asked or sent, and the model is told why.
TEST_F(ApprovalDispatcherTest, ASessionOffItsPromptTakesNoCommand) {
    executor->refusal = "the session is not at the device's command prompt";
    EXPECT_EQ(command_output("id-a", "show version"),
              "Corvane refused this command \u2014 the device never received it: the session is not at the "
              "device's command prompt.");
    EXPECT_THAT(channel->asked, IsEmpty());
    EXPECT_THAT(executor->ran, IsEmpty());
    // The gate still speaks first: a refused row never waits on the prompt.
    EXPECT_THAT(command_output("id-a", "configure"), HasSubstr("policy gate denied"));
}

// "Finished" is the executor's word when it knows the session's own prompt:
// a line that merely ends in '>' is not the prompt back.
TEST_F(ApprovalDispatcherTest, AnExecutorThatKnowsThePromptDecidesFinished) {
    executor->answer = {"x\n> ", CaptureEnd::quiet, false};
    EXPECT_THAT(command_output("id-a", "show version"), HasSubstr("capture=\"silence\""));
    executor->answer = {"x\nstill printing", CaptureEnd::quiet, true};
    // The previous command never came back: the next is refused until it does.
    EXPECT_THAT(command_output("id-a", "show version"), HasSubstr("has not returned"));
    // id-a has no entry in texts, so its snapshot reads "text of id-a" and cannot lift the mark
    // left by the first command.
    EXPECT_EQ(executor->ran.size(), 1u);
}

TEST_F(ApprovalDispatcherTest, AlwaysAllowRulesHoldForOneChatAndSessionAndNeverPassTheGate) {
    channel->verdicts.push_back(always("^show "));
    (void)command_output("id-a", "show version");
    (void)command_output("id-a", "show interfaces");  // remembered: not asked
    (void)command_output("id-b", "show interfaces");  // another session of the device
    (void)command_output("id-a", "show interfaces", "chat-2");
    // The three are the first command, the one on id-b and the one from chat-2. The rule belongs
    // to chat-1 and id-a, so neither of the last two finds it.
    EXPECT_EQ(channel->asked.size(), 3u);
    channel->verdicts.push_back(always(".*"));
    (void)command_output("id-a", "show clock");
    // The remembered "^show " matches this command too, but a rule only replaces the question to
    // the user; the gate still denies it.
    EXPECT_THAT(command_output("id-a", "show secret keys"), HasSubstr("policy gate denied"));
    EXPECT_EQ(executor->ran.size(), 5u);
}

// id-u and id-x load the same policy text as the junos sessions, which can be auto-approved, so
// for these two the vendor makes the difference.
TEST_F(ApprovalDispatcherTest, SessionsWithoutAFloorAreAskedEveryTime) {
    for (const char* id : {"id-u", "id-x", "id-l"}) {
        channel->asked.clear();
        // The first command uses up this verdict; the second is asked again and approved because
        // the queue is empty.
        channel->verdicts.push_back(always(".*"));
        (void)command_output(id, "show version");
        (void)command_output(id, "show version");
        ASSERT_EQ(channel->asked.size(), 2u) << id;
        EXPECT_FALSE(channel->asked[0].allow_auto_approve) << id;
    }
    // asked is cleared on each round, so this reads the requests for id-l. ran is not cleared:
    // three sessions with two commands each make six.
    EXPECT_EQ(channel->asked[0].gate, "unrestricted: anything goes");
    EXPECT_EQ(executor->ran.size(), 6u);
}

TEST_F(ApprovalDispatcherTest, HowTheCaptureEndedIsTold) {
    struct Case {
        Capture capture;
        std::string attribute;
    };
    // With the last member unset, the text decides a quiet ending: "router1# " counts as the
    // prompt, "still thinking" does not. A timeout or a closed session is named as such.
    const Case cases[] = {
        {{"x\nrouter1# ", CaptureEnd::quiet, std::nullopt}, ""},
        {{"x\nstill thinking", CaptureEnd::quiet, std::nullopt}, " capture=\"silence\""},
        {{"y\ny\n", CaptureEnd::timeout, std::nullopt}, " capture=\"timeout\""},
        {{"bye\n", CaptureEnd::session_closed, std::nullopt}, " capture=\"session-closed\""},
    };
    // Listed sessions carry their alias in the envelope. The terminal shows
    // the prompt again before each next command.
    raw->texts["id-a"] = "router# ";
    for (const auto& c : cases) {
        executor->answer = c.capture;
        EXPECT_THAT(command_output("id-a", "show version"),
                    ::testing::StartsWith("<session id=\"s1\" device=\"edge/r1\"" + c.attribute + ">"));
    }
    // Capped before the prompt test: a long output still ending at a prompt.
    executor->answer = {std::string(40000, 'x') + "\nrouter# ", CaptureEnd::quiet, std::nullopt};
    const auto out = command_output("id-a", "show version");
    EXPECT_THAT(out, Not(HasSubstr("capture=")));
    // 40009 characters go in and fewer than 17000 come out, envelope included. The prompt at the
    // very end must still be seen, or the command would be reported as silent.
    EXPECT_LT(out.size(), 17000u);
}

// A command that did not come back to the prompt may still be running: the
// next one on that session is refused, unasked and unsent, until the
// session's output ends at a prompt again; other sessions go on.
TEST_F(ApprovalDispatcherTest, ASessionWithoutItsPromptTakesNoFurtherCommand) {
    executor->answer = {"x\nstill thinking", CaptureEnd::quiet, std::nullopt};
    EXPECT_THAT(command_output("id-a", "show version"),
                HasSubstr("\u2026 [Corvane: the output fell silent without the device's prompt"));
    // From here the executor would answer with a prompt, so a refusal can only come from the mark
    // the first command left.
    executor->answer = {"router# ", CaptureEnd::quiet, std::nullopt};
    const std::string refused = "has not returned to the device's prompt";
    EXPECT_THAT(command_output("id-a", "show clock"), HasSubstr(refused));
    EXPECT_EQ(channel->asked.size(), 1u);
    EXPECT_EQ(executor->ran.size(), 1u);
    EXPECT_THAT(command_output("id-b", "show clock"), StartsWith("<session"));
    EXPECT_EQ(channel->asked.size(), 2u);

    // The snapshot now ends in "router# ", which lifts the mark; the earlier lines do not prevent
    // that.
    raw->texts["id-a"] = "tick\ntick\n^C\nrouter# ";
    EXPECT_THAT(command_output("id-a", "show clock"), StartsWith("<session"));
    EXPECT_EQ(channel->asked.size(), 3u);

    // A timeout leaves the session marked as well.
    raw->texts.clear();
    executor->answer = {"y\ny\n", CaptureEnd::timeout, std::nullopt};
    EXPECT_THAT(command_output("id-a", "show log"), HasSubstr("was still printing at its deadline"));
    // With texts cleared, the snapshot is "text of id-a" again. Had the earlier text stayed, its
    // prompt would have lifted the new mark.
    EXPECT_THAT(command_output("id-a", "show clock"), HasSubstr(refused));
}

TEST_F(ApprovalDispatcherTest, ASessionGoneAfterApprovalIsNamedAsTheModelWroteIt) {
    (void)scoped->list();
    executor->vanish_before_run = true;
    // Dispatched directly, since a session that vanishes after approval gives an error, which
    // call() would treat as a failed test.
    auto d = dispatcher();
    auto r =
        testing::block_on(runtime.executor(), d->dispatch(agent::ProposeCommandInput{"s1", "show version"}));
    // The executor's error says "id-a"; the dispatcher has to put the model's own "s1" back.
    EXPECT_THAT(r, FailsWith("session not found: s1"));
}

TEST_F(ApprovalDispatcherTest, ApiCallsPassTheGateThenTheUserUnlessGetsAreAutoApproved) {
    const auto api_call = [&](std::string id, std::string path) {
        return std::get<agent::tool_result::ProposeApiCall>(call(agent::ProposeApiCallInput{id, path}));
    };
    EXPECT_EQ(api_call("api-9", "/api/x").output, "session not found: api-9");
    EXPECT_EQ(
        api_call("api-1", "/admin").output,
        "Corvane's policy gate denied this request \u2014 the controller never received it. path outside the "
        "API");
    channel->verdicts.push_back({ProposeVerdict::Kind::deny, std::nullopt});
    EXPECT_EQ(api_call("api-1", "/api/x").output, "user denied execution");
    EXPECT_EQ(api->gets, 0);
    channel->verdicts.push_back(always(".*"));
    EXPECT_TRUE(api_call("api-1", "/api/x").executed);
    ASSERT_EQ(channel->asked.size(), 2u);
    EXPECT_EQ(channel->asked[1].gate, "allow (GET)");
    auto_gets->store(true);
    EXPECT_TRUE(api_call("api-1", "/api/y").executed);
    // Auto-approval skips only the user: the gate still refuses this path.
    EXPECT_EQ(api_call("api-1", "/admin").executed, false);
    EXPECT_EQ(channel->asked.size(), 2u);
    EXPECT_EQ(api->gets, 2);
}

// The channel answers the question, while the listing is handed on to InnerDispatcher without
// asking anyone.
TEST_F(ApprovalDispatcherTest, QuestionsAndReadOnlyToolsPassThrough) {
    auto answer = call(agent::AskUserInput{"which vlan?"});
    EXPECT_EQ(std::get<agent::tool_result::AskUser>(answer).answer, "answer to which vlan?");
    EXPECT_TRUE(
        std::holds_alternative<agent::tool_result::ListOpenSessions>(call(agent::ListOpenSessionsInput{})));
}

TEST(ChatScope, AliasesFollowIdOrderSkipListedIdsAndAreNeverReused) {
    auto raw = std::make_shared<FakeSessions>();
    // One session has the real id "s1", so that alias is passed over and numbering starts at s2;
    // otherwise "s1" could mean two sessions.
    raw->rows = {row("a", "r1", {}), row("b", "r2", {}), row("s1", "s1", {})};
    SharedScope scope;
    SessionLedger ledger;
    ScopedScrollbackSource source(raw, scope, ledger);
    const auto aliases = [&] {
        std::vector<std::string> out;
        for (const auto& r : source.list()) out.push_back(r.alias.value_or("-"));
        return out;
    };
    EXPECT_THAT(aliases(), ElementsAre("s2", "s3", "s4"));
    raw->rows = {row("a", "r1", {}), row("c", "r3", {})};
    // c gets s5 although s3 and s4 have no open session now. A reused alias would make an older
    // mention in the chat point at another session.
    EXPECT_THAT(aliases(), ElementsAre("s2", "s5"));
    EXPECT_EQ(ledger.resolve("s3"), "b");  // after its session closed
    // Names the ledger never handed out come back unchanged, which is how real ids pass through.
    EXPECT_EQ(ledger.resolve("s9"), "s9");
    EXPECT_EQ(ledger.resolve("a"), "a");

    // Scope entries are device names compared with case, so "R1" does not admit r1 and only c
    // remains.
    scope.set(std::vector<std::string>{"r3", "R1"});
    EXPECT_THAT(aliases(), ElementsAre("s5"));
    // s2 still belongs to a, but a is out of scope, so the lookup ends as if the session were
    // gone.
    EXPECT_FALSE(source.snapshot("s2").has_value());
    EXPECT_TRUE(source.snapshot("s5").has_value());
    // An empty list admits no session, while nullopt lifts the restriction. The aliases then come
    // back as they were.
    scope.set(std::vector<std::string>{});
    EXPECT_THAT(aliases(), IsEmpty());
    scope.set(std::nullopt);
    EXPECT_THAT(aliases(), ElementsAre("s2", "s5"));
}

TEST(ChatScope, OutOfScopeActionsLookLikeMissingSessions) {
    rt::Runtime runtime{1, 1};
    auto raw = std::make_shared<FakeSessions>();
    raw->rows = {row("a", "r1", Vendor(Vendor::Kind::junos))};
    auto inner = std::make_shared<FakeExecutor>();
    // The inner executor reads the unscoped rows and would find "a" itself, so both failures below
    // come from the scope check.
    inner->sessions = raw;
    SharedScope scope;
    scope.set(std::vector<std::string>{"r2"});
    auto source = std::make_shared<ScopedScrollbackSource>(raw, scope, SessionLedger{});
    ScopedSessionExecutor executor(inner, source);
    EXPECT_FALSE(testing::block_on(runtime.executor(), executor.vendor_for("a")).has_value());
    EXPECT_THAT(
        testing::block_on(runtime.executor(), executor.run_command("a", "show x", std::chrono::seconds(1),
                                                                   std::chrono::seconds(1))),
        FailsWith("session not found: a"));
    EXPECT_THAT(inner->ran, IsEmpty());
}

}  // namespace
}  // namespace corvane::app::approval
