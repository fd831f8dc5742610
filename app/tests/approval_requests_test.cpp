/*
 * Plays both sides of an approval: a task asks through the channel and waits, while the test reads
 * the emitted event and answers with the request id found in it. The two sides meet in one
 * ApprovalState, which holds a request until it is answered or its chat is cancelled. Asking runs
 * on the runtime and answering starts from the test thread, so a test waits for the event before
 * it answers. Events are told apart by their position in the sink, counted from zero.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/approval/approvals.hpp"
#include "app/tests/recorded_events.hpp"
#include "rt/rt.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"

namespace corvane::app::approval {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using Kind = ProposeVerdict::Kind;

using test_support::Recorded;

class ApprovalRequests : public ::testing::Test {
protected:
    // Blocks the test thread until the operation has finished on the runtime, so an ask that still
    // needs an answer must be spawned instead.
    template <class T>
    T run(asio::awaitable<T> op) {
        return testing::block_on(runtime.executor(), std::move(op));
    }
    // The payload of the n-th event, once it has been emitted.
    Json event(std::size_t n) {
        // Polls for up to 500 times 10 ms, about 5 seconds. If the event does not come, the test
        // is marked as failed and gets a null value, so it goes on without reading past the end.
        for (int i = 0; i < 500 && sink.snapshot().size() <= n; ++i) std::this_thread::sleep_for(10ms);
        auto events = sink.snapshot();
        EXPECT_GT(events.size(), n);
        return events.size() > n ? events[n].second : Json();
    }
    // Does not wait, and at() throws when the event is not there yet, so call event(n) first.
    std::string name(std::size_t n) { return sink.snapshot().at(n).first; }

    // Sends the answer through JSON text and the command's own reader. A reading error and a
    // refusal by the state come back in the same form, so a test tells them apart by their text.
    std::expected<void, std::string> respond(const Json& id, const Json& verdict) {
        auto args = ProposeCommandResponse::read_json(
            JsonInput::parse(Json{{"request_id", id}, {"verdict", verdict}}.dump()));
        if (!args) return std::unexpected(args.error());
        return run(respond_propose_command(state, std::move(*args)));
    }

    // Members are built in this order: the handle needs the sink, and the channel needs the handle
    // and the state. The channel and respond work on the same state object, which is how an answer
    // reaches its asker.
    Recorded sink;
    AppHandle handle{sink, [](int) {}};
    std::shared_ptr<ApprovalState> state = std::make_shared<ApprovalState>();
    UiApprovalChannel channel{handle, *state};
    // After what its threads use, so that they have stopped before it goes.
    rt::Runtime runtime{2, 1};
};

TEST_F(ApprovalRequests, ABadPatternLeavesTheRequestWaitingForAnotherAnswer) {
    // Spawned because the ask does not finish until an answer arrives.
    auto asked = rt::spawn(runtime.executor(),
                           channel.request_command_approval("chat", "sess", "show version", "allow", true));
    const Json payload = event(0);
    EXPECT_EQ(name(0), "propose-command:request");
    // The request id is not known beforehand, so it is copied from the payload. Comparing the
    // whole text also catches an extra field, such as a warning on a request that should have
    // none.
    EXPECT_EQ(payload.dump(), Json({{"request_id", payload["request_id"]},
                                    {"chat_id", "chat"},
                                    {"session_id", "sess"},
                                    {"command", "show version"},
                                    {"gate_decision", "allow"},
                                    {"unrestricted", false},
                                    {"allow_auto_approve", true}})
                                  .dump());
    EXPECT_EQ(payload["request_id"].get<std::string>().size(), 36u);
    // The lone bracket is an unclosed group and does not compile. That has to be found before the
    // request is taken out of the state, or the second answer would find nothing and the asker
    // would go on waiting.
    EXPECT_THAT(respond(payload["request_id"], {{"kind", "always_allow_regex"}, {"regex", "("}}),
                FailsWith(StartsWith("invalid regex: ")));
    EXPECT_THAT(respond(payload["request_id"], {{"kind", "always_allow_regex"}, {"regex", "^show "}}),
                Succeeds());
    auto verdict = run(asked.join());
    // Two results are nested here: the outer one tells whether the task could be joined, the inner
    // one whether the ask gave a verdict.
    ASSERT_TRUE(verdict && *verdict);
    EXPECT_EQ((**verdict).kind, Kind::always_allow_regex);
    // The pattern covers more than the command that was asked about: any command that begins with
    // show and a space matches.
    EXPECT_TRUE((**verdict).pattern->matches("show ip route"));
    // The accepted answer used up the request, so a further one is refused by its id.
    EXPECT_THAT(respond(payload["request_id"], {{"kind", "approve"}}),
                FailsWith("no pending approval for " + payload["request_id"].get<std::string>()));
}

TEST_F(ApprovalRequests, AnUnrestrictedGateCarriesItsWarning) {
    auto asked = rt::spawn(
        runtime.executor(),
        channel.request_command_approval("chat", "sess", "reboot", "unrestricted: anything goes", false));
    const Json payload = event(0);
    // The gate text is split at its prefix: unrestricted sets the flag, and what follows the colon
    // and space becomes the warning.
    EXPECT_EQ(payload["unrestricted"], true);
    EXPECT_EQ(payload["warning"], "anything goes");
    EXPECT_THAT(respond(payload["request_id"], {{"kind", "deny"}}), Succeeds());
    auto verdict = run(asked.join());
    ASSERT_TRUE(verdict && *verdict);
    EXPECT_EQ((**verdict).kind, Kind::deny);
}

TEST_F(ApprovalRequests, VerdictsAreReadWithTheReadersTexts) {
    // These cases stop in the reader, so no request needs to be pending. They go from a missing
    // verdict through a missing and an unknown kind to a pattern kind without its pattern.
    const std::pair<Json, std::string> cases[] = {
        {{{"request_id", "r"}}, "missing field `verdict`"},
        {{{"request_id", "r"}, {"verdict", Json::object()}}, "missing field `kind`"},
        {{{"request_id", "r"}, {"verdict", {{"kind", "maybe"}}}}, "unknown variant `maybe`"},
        {{{"request_id", "r"}, {"verdict", {{"kind", "always_allow_regex"}}}}, "missing field `regex`"},
    };
    for (const auto& [args, text] : cases)
        EXPECT_THAT(ProposeCommandResponse::read_json(JsonInput::parse(args.dump())),
                    FailsWith(HasSubstr(text)))
            << args.dump();
    // Unknown fields are ignored, both beside the verdict and inside it.
    auto ok = ProposeCommandResponse::read_json(
        JsonInput::parse(R"({"request_id":"r","verdict":{"kind":"approve","extra":1},"more":2})"));
    ASSERT_THAT(ok, Succeeds());
    EXPECT_EQ(ok->verdict.kind, Kind::approve);
}

TEST_F(ApprovalRequests, CancellingAChatWithdrawsItsRequestsOnly) {
    // The test waits for each event before it spawns the next ask. Without that the tasks could
    // emit in another order, and the positions used below would point at the wrong requests.
    auto first =
        rt::spawn(runtime.executor(), channel.request_command_approval("a", "s", "show 1", "allow", true));
    (void)event(0);
    auto second =
        rt::spawn(runtime.executor(), channel.request_api_call_approval("a", "api", "/x", "allow (GET)"));
    (void)event(1);
    auto question = rt::spawn(runtime.executor(), channel.request_user_input("a", "which vlan?"));
    (void)event(2);
    auto other =
        rt::spawn(runtime.executor(), channel.request_command_approval("b", "s", "show 2", "allow", true));
    const Json other_payload = event(3);
    EXPECT_EQ(name(1), "propose-api-call:request");
    EXPECT_EQ(name(2), "ask-user:request");

    run(cancel_chat_approvals(state, handle, "a"));
    // A failed join or a real verdict becomes a fixed text, so the comparison fails with something
    // readable instead of reading an error that is not there.
    const auto error_of = [&](auto& task) {
        auto r = run(task.join());
        return r && !*r ? r->error().message() : std::string("(no error)");
    };
    EXPECT_EQ(error_of(first),
              "dispatcher error: propose-command modal closed before user replied (chat ended?)");
    EXPECT_EQ(error_of(second),
              "dispatcher error: propose-api-call modal closed before user replied (chat ended?)");
    EXPECT_EQ(error_of(question),
              "dispatcher error: ask-user inline card closed before user replied (chat ended?)");
    std::vector<std::string> cancelled;
    // A withdrawn API call is announced under the same event name as a withdrawn command. The
    // question's id must not be among them.
    for (const auto& [event_name, payload] : sink.snapshot())
        if (event_name == "propose-command:cancel") {
            EXPECT_EQ(payload["chat_id"], "a");
            cancelled.push_back(payload["request_id"]);
        }
    // The order in which the requests are withdrawn is left open.
    EXPECT_THAT(cancelled, UnorderedElementsAre(event(0)["request_id"], event(1)["request_id"]));

    // The request of chat b is still pending and can be answered.
    EXPECT_THAT(respond(other_payload["request_id"], {{"kind", "approve"}}), Succeeds());
    EXPECT_TRUE(run(other.join()).has_value());
    EXPECT_THAT(run(respond_ask_user(state, {event(2)["request_id"], "10"})),
                FailsWith("no pending question for " + event(2)["request_id"].get<std::string>()));
}

TEST_F(ApprovalRequests, AnAnswerWhoseAskerIsGoneIsReported) {
    auto question = rt::spawn(runtime.executor(), channel.request_user_input("a", "which vlan?"));
    const Json payload = event(0);
    // Joining after the abort makes sure the asking task has ended before the answer is sent.
    question.abort();
    (void)run(question.join());
    // The request is still known by its id, so the error differs from the one for a question that
    // was withdrawn.
    EXPECT_THAT(run(respond_ask_user(state, {payload["request_id"], "10"})), FailsWith("responder consumed"));
}

}  // namespace
}  // namespace corvane::app::approval
