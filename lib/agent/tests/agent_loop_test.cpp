/*
 * Runs whole agent turns against a scripted model and fake tool dispatchers, then checks the
 * events, the requests sent and why each turn ended. A test writes a Script of rounds, make_loop
 * puts it behind a client with a conversation holding one user message, and run drains the event
 * channel into a Turn for the assertions. The client logs requests in a vector shared with the
 * fixture, and the length of that log picks the next scripted answer. Cancelling goes through the
 * fixture's one notifier. The last tests check model bounds, tool-call parsing and stop-reason
 * text without a loop.
 */
#include "agent/agent_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/runtime.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using llm::TokenUsage;
using ::testing::ElementsAre;
using testing::FailsWith;
using ::testing::HasSubstr;
using testing::HasValue;

// Suspends the coroutine rather than blocking a runtime thread, so an hour-long wait costs nothing
// and ends as soon as the waiting coroutine is cancelled or destroyed.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// One step of a scripted answer.
struct Step {
    // Only the item kind uses the item member; hang and flood ignore it.
    enum class Kind { item, hang, flood } kind = Kind::item;
    llm::LlmItem item = llm::event::TextDelta{};
};
Step text(std::string t) {
    return {Step::Kind::item, llm::event::TextDelta{std::move(t)}};
}
Step tool(std::string id, std::string name, Json input = Json::object()) {
    return {Step::Kind::item, llm::event::ToolUse{{std::move(id), std::move(name), std::move(input)}}};
}
// The first number is input tokens and the last is output tokens. Tests that call this without
// arguments may rely on the default of 10 in and 5 out, as the cancelled approval does.
Step completed(TokenUsage usage = {10, 0, 0, 5}) {
    return {Step::Kind::item, llm::event::Completed{usage}};
}
// Puts the error inside the stream, so the reader meets it after the steps before it. An error
// while opening is set through Script::open_error instead.
Step failure(llm::LlmError e) {
    return {Step::Kind::item, std::unexpected(std::move(e))};
}
// Waits until cancelled.
Step hang() {
    return {Step::Kind::hang, {}};
}
// Text pieces, as fast as they are asked for, for ever.
Step flood() {
    return {Step::Kind::flood, {}};
}

// Plays the steps of one answer. Running past the last step returns nullopt, which is a stream
// that closed; whether a Completed came first is up to the script.
class ScriptedStream : public llm::LlmStream {
public:
    explicit ScriptedStream(std::vector<Step> steps) : m_steps(std::move(steps)) {}
    asio::awaitable<std::optional<llm::LlmItem>> next() override {
        if (m_pos >= m_steps.size()) co_return std::nullopt;
        auto& step = m_steps[m_pos];
        // The position stays on this step, so nothing scripted after a hang is ever delivered.
        if (step.kind == Step::Kind::hang) {
            co_await sleep_for(1h);
            co_return std::nullopt;
        }
        // Returns without advancing or suspending: the reader always has another piece ready and
        // gets no pause in which a timeout could be noticed for it.
        if (step.kind == Step::Kind::flood) co_return llm::event::TextDelta{"."};
        ++m_pos;
        co_return step.item;
    }

private:
    std::vector<Step> m_steps;
    std::size_t m_pos = 0;
};

// An answer per round; rounds beyond the script repeat its last answer.
struct Script {
    Script(std::vector<std::vector<Step>> r, std::optional<llm::LlmError> e = std::nullopt,
           bool hangs = false)
        : rounds(std::move(r)), open_error(std::move(e)), open_hangs(hangs) {}
    std::vector<std::vector<Step>> rounds;
    // Returned in place of a stream; the rounds are then not read.
    std::optional<llm::LlmError> open_error;
    // Makes opening the stream itself wait, which is a different wait from a hang step inside an
    // opened stream.
    bool open_hangs = false;
};

// The loop owns the client, so the log and the counter are shared pointers: the test can read them
// after the loop is gone, and a turn still running keeps them alive.
class ScriptedClient : public llm::LlmClient {
public:
    ScriptedClient(Script script, std::shared_ptr<std::vector<llm::LlmRequest>> requests,
                   std::shared_ptr<std::atomic<std::size_t>> opens)
        : m_script(std::move(script)), m_requests(std::move(requests)), m_opens(std::move(opens)) {}

    asio::awaitable<std::expected<std::unique_ptr<llm::LlmStream>, llm::LlmError>> messages(
        llm::LlmRequest request) override {
        // Taken before the push, so the first request gets index 0. A test that runs a second
        // script from its first round has to clear the log before it.
        const std::size_t round = m_requests->size();
        m_requests->push_back(std::move(request));
        // Counted after the request is logged and before any wait, so a thread that sees the count
        // rise knows the opening has begun even when it hangs.
        m_opens->fetch_add(1);
        if (m_script.open_hangs) co_await sleep_for(1h);
        if (m_script.open_error) co_return std::unexpected(*m_script.open_error);
        // Clamps to the last answer: with a one-round script, request index 7 gives min(7, 0) = 0.
        // The rounds must not be empty here, since size() - 1 would wrap around.
        const auto& steps = m_script.rounds[std::min(round, m_script.rounds.size() - 1)];
        // The stream gets its own copy of the steps, so a repeated round plays again from its
        // first step.
        co_return std::make_unique<ScriptedStream>(steps);
    }

private:
    Script m_script;
    std::shared_ptr<std::vector<llm::LlmRequest>> m_requests;
    std::shared_ptr<std::atomic<std::size_t>> m_opens;
};

// Answers every call with an empty session listing, at once.
class InstantDispatcher : public ToolDispatcher {
public:
    asio::awaitable<std::expected<ToolResult, AgentError>> dispatch(ToolCall call) override {
        // The lock lasts to the end of the coroutine body. That works because nothing is awaited
        // while it is held; an added co_await would keep the mutex across a suspension.
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        co_return tool_result::ListOpenSessions{};
    }
    // Returns a copy, so the caller can look through it without the lock while a turn is still
    // dispatching.
    std::vector<ToolCall> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::vector<ToolCall> m_calls;
};

// The approval seam: a call waits for the user's answer, which never comes.
// A pending approval is withdrawn when its dispatch is dropped.
class ApprovalDispatcher : public ToolDispatcher {
public:
    asio::awaitable<std::expected<ToolResult, AgentError>> dispatch(ToolCall) override {
        // Lives in the coroutine frame, so the count drops whether the wait ends, throws on
        // cancellation or the frame is destroyed. Tests see a withdrawn approval as pending() back
        // at 0.
        struct Pending {
            ApprovalDispatcher& owner;
            explicit Pending(ApprovalDispatcher& o) : owner(o) { owner.m_pending.fetch_add(1); }
            ~Pending() { owner.m_pending.fetch_sub(1); }
        } pending(*this);
        co_await sleep_for(1h);
        // Reached only if the hour runs out; a test that got this result was not cancelled in
        // time.
        co_return tool_result::ProposeCommand{"never", true};
    }
    int pending() const { return m_pending.load(); }

private:
    std::atomic<int> m_pending = 0;
};

class EmptySessions : public ScrollbackSource {
public:
    std::optional<ScrollbackSnapshot> snapshot(std::string_view) const override { return std::nullopt; }
    std::vector<SessionMeta> list() const override { return {}; }
};

// The events of one turn in the order they arrived.
struct Turn {
    std::vector<AgentLoopEvent> events;
    // Needs a non-empty list whose last event is Finished; std::get throws for another kind of
    // event.
    const loop_event::Finished& finished() const { return std::get<loop_event::Finished>(events.back()); }
    // Picks out the events of one kind, keeping their order, so a test can index them without
    // counting what lies between.
    template <class E>
    std::vector<E> all() const {
        std::vector<E> out;
        for (const auto& e : events)
            if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
        return out;
    }
};

// Each test gets a fresh fixture, so the request log, the opening count and the cancel state start
// anew; within one test they carry over from one run to the next.
class AgentLoopTest : public ::testing::Test {
protected:
    AgentLoopTest() : m_runtime(4) {}

    // The default bounds belong to the default model and do not follow the model argument, so a
    // test naming another model passes its bounds as well.
    AgentLoop make_loop(Script script, std::shared_ptr<ToolDispatcher> dispatcher,
                        std::string model = "claude-sonnet-4",
                        LoopBounds bounds = LoopBounds::for_model("claude-sonnet-4")) {
        Conversation conversation(std::move(dispatcher), std::make_shared<EmptySessions>(),
                                  std::make_shared<redact::SharedConversationRedactor>(), {});
        // Becomes message 0 of every request, which is why the tool tests find the model's calls
        // at index 1 and the results from index 2.
        conversation.record_user("show the interfaces");
        // The 1024 is the token limit that the first test finds again in the request.
        return AgentLoop(std::move(conversation),
                         std::make_unique<ScriptedClient>(std::move(script), requests, opens), {},
                         std::move(model), 1024, bounds, cancel);
    }

    // Runs the turn to its end and checks the channel closes after Finished.
    Turn run(AgentLoop loop, std::function<void(const AgentLoopEvent&)> on_event = {}) {
        auto rx = AgentLoop::run(std::move(loop), m_runtime.executor());
        // A coroutine lambda reads its captures through the closure object, so the closure is a
        // named local that outlives the blocking wait below rather than a temporary.
        auto collect = [&rx, &on_event]() -> asio::awaitable<Turn> {
            Turn turn;
            for (;;) {
                auto event = co_await rx.recv();
                // The only way out of the loop is a closed channel, so a turn that sent Finished
                // but left the channel open would hang the test here.
                if (!event) break;
                // Called before the event is stored and before the next one is received, so a
                // callback can cancel at an exact point of the event order.
                if (on_event) on_event(*event);
                turn.events.push_back(std::move(*event));
            }
            co_return turn;
        };
        Turn turn = testing::block_on(m_runtime.executor(), collect());
        EXPECT_FALSE(turn.events.empty());
        // Written as i + 1 < size() so that an empty list gives no iterations instead of wrapping.
        // No event before the last may be Finished.
        for (std::size_t i = 0; i + 1 < turn.events.size(); ++i)
            EXPECT_FALSE(std::holds_alternative<loop_event::Finished>(turn.events[i]));
        return turn;
    }

    rt::Runtime m_runtime;
    std::shared_ptr<std::vector<llm::LlmRequest>> requests = std::make_shared<std::vector<llm::LlmRequest>>();
    // Read by other threads while the turn runs.
    std::shared_ptr<std::atomic<std::size_t>> opens = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<CancelNotifier> cancel = std::make_shared<CancelNotifier>();
    std::shared_ptr<InstantDispatcher> instant = std::make_shared<InstantDispatcher>();
};

// The three braces in such calls are the Script, its list of rounds and the steps of one round.
// Two text pieces and Finished make three events: Completed is not passed on, and a round without
// tool calls sends no RoundComplete.
TEST_F(AgentLoopTest, TextOnlyAnswerEndsTheTurnAfterOneRound) {
    auto turn = run(make_loop({{{text("Hel"), text("lo"), completed({100, 0, 0, 7})}}}, instant));
    ASSERT_EQ(turn.events.size(), 3u);
    EXPECT_EQ(std::get<loop_event::TextDelta>(turn.events[0]).text, "Hel");
    EXPECT_EQ(std::get<loop_event::TextDelta>(turn.events[1]).text, "lo");
    EXPECT_EQ(turn.finished().reason, StopReason(stop_reason::EndTurn{}));
    EXPECT_EQ(turn.finished().usage, (TokenUsage{100, 0, 0, 7}));
    ASSERT_EQ(requests->size(), 1u);
    EXPECT_EQ((*requests)[0].model, "claude-sonnet-4");
    EXPECT_EQ((*requests)[0].max_tokens, 1024u);
    EXPECT_TRUE((*requests)[0].tools.has_value());
}

// Three calls in one round, the second with an array as input. That one gets no ToolCall event and
// no dispatch, but still a result event and a result message, so each call the model made is
// answered.
TEST_F(AgentLoopTest, ToolRoundFeedsItsResultsIntoTheNextRequest) {
    Script script{{
        {text("Looking."), tool("t1", "list_open_sessions"), tool("t2", "read_scrollback", Json::array()),
         // Its own "tool" member does not pick another tool.
         tool("t3", "list_open_sessions", Json{{"tool", "propose_command"}}), completed({10, 0, 0, 1})},
        {text("Done."), completed({20, 0, 0, 2})},
    }};
    auto turn = run(make_loop(script, instant));

    EXPECT_EQ(turn.finished().reason, StopReason(stop_reason::EndTurn{}));
    // Summed over both rounds: 10 + 20 input and 1 + 2 output tokens.
    EXPECT_EQ(turn.finished().usage, (TokenUsage{30, 0, 0, 3}));
    const auto calls = turn.all<loop_event::ToolCall>();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, "t1");
    EXPECT_EQ(calls[1].id, "t3");
    EXPECT_EQ(calls[1].round, 1u);
    EXPECT_THAT(instant->calls(),
                ElementsAre(ToolCall(ListOpenSessionsInput{}), ToolCall(ListOpenSessionsInput{})));

    const auto results = turn.all<loop_event::ToolResult>();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1].id, "t2");
    EXPECT_EQ(std::get<std::string>(results[1].result),
              "tool_call parse failed: tool input must be a JSON object, got array");
    const auto rounds = turn.all<loop_event::RoundComplete>();
    // Only the tool round reports RoundComplete; the closing text round goes straight to Finished.
    ASSERT_EQ(rounds.size(), 1u);
    EXPECT_EQ(rounds[0].round, 1u);
    EXPECT_EQ(rounds[0].usage, (TokenUsage{10, 0, 0, 1}));

    // Round 2 sees the user message, the model's calls and one result per call.
    ASSERT_EQ(requests->size(), 2u);
    const auto& messages = (*requests)[1].messages;
    // One user message, one assistant message with three calls, and three results: index 3 is t2
    // and index 4 is t3.
    ASSERT_EQ(messages.size(), 5u);
    const auto& assistant = std::get<llm::message::AssistantWithTools>(messages[1]);
    EXPECT_EQ(assistant.text, "Looking.");
    EXPECT_EQ(assistant.tool_uses.size(), 3u);
    const auto& parse_failed = std::get<llm::message::ToolResult>(messages[3]);
    EXPECT_EQ(parse_failed.tool_use_id, "t2");
    EXPECT_TRUE(parse_failed.is_error);
    EXPECT_FALSE(std::get<llm::message::ToolResult>(messages[4]).is_error);
}

// An oversized argument fails its own call with a clear error and is kept
// out of the history: the calls beside it run, and the next round's request
// is small again.
TEST_F(AgentLoopTest, AnOversizedToolArgumentFailsOnlyItsCall) {
    // The written JSON is {"question":"…"}, which adds 15 bytes to the 20,000 letters. That is the
    // 20015 in the expected message, above the limit of 16384.
    const std::string huge(20000, 'x');
    Script script{{
        {tool("big", "ask_user", Json{{"question", huge}}), tool("ok", "list_open_sessions"),
         completed({10, 0, 0, 1})},
        {text("Done."), completed({20, 0, 0, 2})},
    }};
    auto turn = run(make_loop(script, instant));
    EXPECT_EQ(turn.finished().reason, StopReason(stop_reason::EndTurn{}));
    EXPECT_THAT(instant->calls(), ElementsAre(ToolCall(ListOpenSessionsInput{})));
    const auto results = turn.all<loop_event::ToolResult>();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].id, "big");
    EXPECT_THAT(
        std::get<std::string>(results[0].result),
        HasSubstr("invalid tool arguments: the arguments of this ask_user call were 20015 bytes, over "
                  "the limit of 16384; the call was not run"));
    ASSERT_EQ(requests->size(), 2u);
    const auto& assistant = std::get<llm::message::AssistantWithTools>((*requests)[1].messages[1]);
    ASSERT_EQ(assistant.tool_uses.size(), 2u);
    // The call stays in the history under its id, so its result still has a call to answer, but
    // its input is replaced by an empty object.
    EXPECT_EQ(assistant.tool_uses[0].input, Json::object());
    EXPECT_TRUE(std::get<llm::message::ToolResult>((*requests)[1].messages[2]).is_error);
}

// The single scripted round repeats, so the model asks for a tool every time and only the round
// limit can end the turn. Rounds count from 1, and the fiftieth still runs its tool and reports
// RoundComplete.
TEST_F(AgentLoopTest, FiftyToolRoundsEndInACheckpointWithoutAFiftyFirstRequest) {
    auto turn = run(make_loop({{{tool("t", "list_open_sessions"), completed({1, 0, 0, 1})}}}, instant));
    EXPECT_EQ(requests->size(), 50u);
    const auto rounds = turn.all<loop_event::RoundComplete>();
    ASSERT_EQ(rounds.size(), 50u);
    EXPECT_EQ(rounds.back().round, 50u);
    // 50 × (1 input token at 2 µ$/token + 1 output token at 10 µ$/token).
    EXPECT_EQ(turn.finished().reason, StopReason(stop_reason::Checkpoint{50, 50 * 12}));
    EXPECT_EQ(turn.finished().usage, (TokenUsage{50, 0, 0, 50}));
}

// The cost is compared with the ceiling after a tool round and before the next request; reaching
// it exactly is enough to stop.
TEST_F(AgentLoopTest, CostCeilingIsReachedAtExactlyFiveDollars) {
    // "luna" input costs 0.2 µ$ per token.
    struct Case {
        std::uint64_t input_tokens;
        std::size_t requests;
        StopReason reason;
    };
    const Case cases[] = {
        {24'999'995, 2, stop_reason::EndTurn{}},                 // 4,999,999 µ$: the next round runs
        {25'000'000, 1, stop_reason::Checkpoint{1, 5'000'000}},  // 5,000,000 µ$: it does not
    };
    for (const auto& c : cases) {
        // The log picks the scripted round, so it must be emptied. Left at 2 from the first case,
        // the second would start at min(2, 1) = 1, the "ok" answer, and end without a checkpoint.
        requests->clear();
        Script script{{{tool("t", "list_open_sessions"), completed({c.input_tokens, 0, 0, 0})},
                       {text("ok"), completed({0, 0, 0, 0})}}};
        auto turn = run(make_loop(script, instant, "luna-mini", LoopBounds::for_model("luna-mini")));
        EXPECT_EQ(requests->size(), c.requests) << c.input_tokens;
        EXPECT_EQ(turn.finished().reason, c.reason) << c.input_tokens;
    }
}

// The flood always has an item ready, so the deadline must also hold for a reader that is never
// kept waiting. Reading goes on after Completed, and the usage it gave survives the timeout.
TEST_F(AgentLoopTest, AnswerStillFlowingAtTheDeadlineTimesOut) {
    LoopBounds bounds = LoopBounds::for_model("claude-sonnet-4");
    bounds.stream_timeout = 150ms;
    // The provider has already billed the round when the flood starts.
    auto turn = run(make_loop({{{completed({40, 0, 0, 4}), flood()}}}, instant, "claude-sonnet-4", bounds));
    EXPECT_EQ(turn.finished().reason, StopReason(stop_reason::StreamTimeout{}));
    EXPECT_FALSE(turn.all<loop_event::TextDelta>().empty());
    EXPECT_EQ(turn.finished().usage, (TokenUsage{40, 0, 0, 4}));
}

TEST_F(AgentLoopTest, StuckOpeningIsBoundedByTheDeadlineAndHonoursCancel) {
    LoopBounds bounds = LoopBounds::for_model("claude-sonnet-4");
    bounds.stream_timeout = 100ms;
    Script stuck{{{completed()}}, std::nullopt, true};
    auto timed_out = run(make_loop(stuck, instant, "claude-sonnet-4", bounds));
    EXPECT_EQ(timed_out.finished().reason, StopReason(stop_reason::StreamTimeout{}));

    // Now longer than the test can wait, so only the cancel can end the second run.
    bounds.stream_timeout = 1h;
    // The first run already counted one opening. Reading the count before the second starts lets
    // the thread wait for the change and not fire on the old value.
    const auto before = opens->load();
    std::thread canceller([this, before] {
        while (opens->load() == before) std::this_thread::sleep_for(1ms);
        cancel->notify();
    });
    auto cancelled = run(make_loop(stuck, instant, "claude-sonnet-4", bounds));
    // Joined before the thread object goes out of scope, since destroying a joinable std::thread
    // ends the process.
    canceller.join();
    EXPECT_EQ(cancelled.finished().reason, StopReason(stop_reason::UserAborted{}));
}

// Cancels from the event callback once the text has arrived, when the stream has only the hang
// left to give.
TEST_F(AgentLoopTest, CancelWhileReadingTheAnswerKeepsTheBilledUsage) {
    auto loop = make_loop({{{completed({9, 0, 0, 9}), text("partial"), hang()}}}, instant);
    auto turn = run(std::move(loop), [this](const AgentLoopEvent& e) {
        if (std::holds_alternative<loop_event::TextDelta>(e)) cancel->notify();
    });
    EXPECT_EQ(turn.finished().reason, StopReason(stop_reason::UserAborted{}));
    EXPECT_EQ(turn.finished().usage, (TokenUsage{9, 0, 0, 9}));
}

// Calls are dispatched one after another: while c1 waits for its approval, c2 has not been
// started, and the cancel keeps it from starting.
TEST_F(AgentLoopTest, CancelDuringADispatchWithdrawsTheApprovalAndClosesTheCall) {
    auto approvals = std::make_shared<ApprovalDispatcher>();
    Script script{{{tool("c1", "propose_command", Json{{"session_id", "s1"}, {"command", "show version"}}),
                    tool("c2", "list_open_sessions"), completed()}}};
    std::thread canceller([&] {
        while (approvals->pending() == 0) std::this_thread::sleep_for(1ms);
        cancel->notify();
    });
    auto turn = run(make_loop(script, approvals));
    canceller.join();

    EXPECT_EQ(turn.finished().reason, StopReason(stop_reason::UserAborted{}));
    // Already 0 when the turn has ended, so the loop does not finish while the dropped dispatch is
    // still waiting.
    EXPECT_EQ(approvals->pending(), 0);
    EXPECT_EQ(turn.finished().usage, (TokenUsage{10, 0, 0, 5}));
    // The call that was waiting gets a result saying so; the one never
    // started gets no events at all.
    const auto calls = turn.all<loop_event::ToolCall>();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, "c1");
    const auto results = turn.all<loop_event::ToolResult>();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].id, "c1");
    EXPECT_EQ(std::get<std::string>(results[0].result),
              "cancelled by the user before the tool call finished");
    EXPECT_TRUE(turn.all<loop_event::RoundComplete>().empty());
    EXPECT_EQ(requests->size(), 1u);
}

// A notification given before anyone waits is remembered, so the turn does not miss it.
TEST_F(AgentLoopTest, CancelGivenBeforeTheTurnEndsItAtTheFirstWait) {
    cancel->notify();
    auto turn = run(make_loop({{{text("never shown"), completed()}}}, instant));
    EXPECT_EQ(turn.finished().reason, StopReason(stop_reason::UserAborted{}));
    EXPECT_TRUE(turn.all<loop_event::TextDelta>().empty());
}

// Tool calls are held back until the answer has ended properly; a call read before the failure is
// never dispatched. A stream that just stops without Completed gives the same error as an explicit
// early end, and usage reported before the failure is kept.
TEST_F(AgentLoopTest, ProviderFailuresEndTheTurnWithoutRunningTools) {
    struct Case {
        std::string name;
        Script script;
        std::string text;
        llm::LlmError error;  // its kind reaches the chat with the text
        TokenUsage usage;
    };
    const Case cases[] = {
        {"ended early",
         {{{tool("t", "list_open_sessions"), failure(llm::LlmError::stream_ended_early())}}},
         "provider stream closed without Completed",
         llm::LlmError::stream_ended_early(),
         {}},
        {"ended silently without Completed",
         {{{text("hi"), tool("t", "list_open_sessions")}}},
         "provider stream closed without Completed",
         llm::LlmError::stream_ended_early(),
         {}},
        {"local model",
         {{{completed({3, 0, 0, 3}), failure(llm::LlmError::local_model("out of memory"))}}},
         "local model error: out of memory",
         llm::LlmError::local_model("out of memory"),
         {3, 0, 0, 3}},
        {"opening failed",
         {{{completed()}}, llm::LlmError::malformed_stream("bad frame")},
         llm::LlmError::malformed_stream("bad frame").message(),
         llm::LlmError::malformed_stream("bad frame"),
         {}},
    };
    for (const auto& c : cases) {
        // A dispatcher per case keeps the call lists apart. The request log may keep growing,
        // because every script here has one round and the clamp picks it at any index.
        auto dispatcher = std::make_shared<InstantDispatcher>();
        auto turn = run(make_loop(c.script, dispatcher));
        EXPECT_EQ(turn.finished().reason, StopReason(stop_reason::ProviderError{c.text, c.error})) << c.name;
        EXPECT_EQ(turn.finished().usage, c.usage) << c.name;
        EXPECT_TRUE(dispatcher->calls().empty()) << c.name;
        EXPECT_TRUE(turn.all<loop_event::ToolCall>().empty()) << c.name;
    }
}

// A later Completed replaces the earlier one within an answer: the result is 1, 2, 3, 4 and not
// the sum, which would start at 101. Adding up happens only between rounds.
TEST_F(AgentLoopTest, TheLastCompletedOfAnAnswerGivesItsUsage) {
    auto turn =
        run(make_loop({{{completed({100, 0, 0, 100}), text("x"), completed({1, 2, 3, 4})}}}, instant));
    EXPECT_EQ(turn.finished().usage, (TokenUsage{1, 2, 3, 4}));
}

TEST_F(AgentLoopTest, DroppingTheEventsDoesNotStopTheTurn) {
    auto dispatcher = std::make_shared<InstantDispatcher>();
    {
        auto rx = AgentLoop::run(
            make_loop({{{tool("t", "list_open_sessions"), completed()}, {text("ok"), completed()}}},
                      dispatcher),
            m_runtime.executor());
    }
    // Polls for up to 2000 steps of at least 1 ms. The second opening proves the turn went on,
    // since it follows the tool result of the first round. The atomic count is read because the
    // turn may still be running.
    for (int i = 0; i < 2000 && opens->load() < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(opens->load(), 2u);
    EXPECT_EQ(dispatcher->calls().size(), 1u);
}

// The prefix must match in lower case and with its colon; what follows may be empty. So "ollama:"
// gets 600 s, while "ollama" and "OLLAMA:llama3" get 90 s. Rounds and cost do not depend on the
// model.
TEST(LoopBounds, LocalModelsGetTheLongDeadline) {
    const std::pair<std::string_view, std::chrono::seconds> cases[] = {
        {"ollama:llama3", 600s}, {"endpoint:lab", 600s}, {"ollama:", 600s},        {"OLLAMA:llama3", 90s},
        {"Endpoint:x", 90s},     {"ollama", 90s},        {"claude-sonnet-4", 90s}, {"", 90s},
    };
    for (const auto& [id, timeout] : cases) {
        const auto bounds = LoopBounds::for_model(id);
        EXPECT_EQ(bounds.stream_timeout, timeout) << id;
        EXPECT_EQ(bounds.max_rounds, 50u);
        EXPECT_EQ(bounds.max_cost_microdollars, 5'000'000u);
    }
}

// A null input counts as no arguments. The tool is chosen by the block's name alone, so a "tool"
// member inside the input is ignored. Other inputs that are not objects are refused with the kind
// they have.
TEST(ParseToolCall, InputsAsTheModelWritesThem) {
    const auto block = [](std::string name, Json input) {
        return llm::ToolUseBlock{"id", std::move(name), input};
    };
    EXPECT_THAT(parse_tool_call(block("list_open_sessions", Json())),
                HasValue(ToolCall(ListOpenSessionsInput{})));
    EXPECT_THAT(
        parse_tool_call(block("ask_user", Json{{"tool", "list_open_sessions"}, {"question", "which?"}})),
        HasValue(ToolCall(AskUserInput{"which?"})));
    const std::pair<Json, std::string_view> refused[] = {
        {Json(true), "bool"}, {Json(3), "number"}, {Json("x"), "string"}, {Json::array(), "array"}};
    for (const auto& [input, kind] : refused)
        EXPECT_THAT(parse_tool_call(block("ask_user", input)),
                    FailsWith(fmt::format("tool input must be a JSON object, got {}", kind)));
    // The reader's own text for a name that is none of the six.
    EXPECT_THAT(parse_tool_call(block("rm_rf", Json::object())), FailsWith(HasSubstr("rm_rf")));
}

// The provider text is quoted with its quotes and line breaks escaped, so the result stays on one
// line.
TEST(StopReason, DebugText) {
    EXPECT_EQ(debug_text(stop_reason::EndTurn{}), "EndTurn");
    EXPECT_EQ(debug_text(stop_reason::Checkpoint{50, 1234}),
              "Checkpoint { rounds: 50, cost_microdollars: 1234 }");
    EXPECT_EQ(debug_text(stop_reason::ProviderError{"bad \"frame\"\n"}),
              "ProviderError(\"bad \\\"frame\\\"\\n\")");
}

}  // namespace
}  // namespace corvane::agent
