/*
 * Types a command into a live shell and checks what the agent's tools return for that session.
 * Input goes in through the send_input command; the output is read back from the session list held
 * in AppState, first as a raw snapshot and then through the agent's dispatcher, which adds the
 * frame and the redaction. The raw snapshot must show the marker before the tool reads, or the
 * checks would run on a tail that is still incomplete.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/dispatcher_impl.hpp"
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/core_setup.hpp"
#include "app/tests/hub_on_sshd.hpp"
#include "app/tests/recorded_events.hpp"
#include "core/base64.hpp"
#include "rt/runtime.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Succeeds;
using test_support::Recorded;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The agent's read tool over the application's own hub, with a shell on a
// real sshd behind it: the state, commands and sources the application starts.
TEST(AgentReadThroughTheHub, ASecretPrintedOnTheDeviceIsRedactedInTheFramedTail) {
    // Declared before the hub that is started on it, so it is destroyed after the hub.
    Recorded sink;
    test_support::HubOnSshd hub;
    // A fatal failure inside a helper ends just the helper; this wrapper ends the test too.
    ASSERT_NO_FATAL_FAILURE(hub.start(sink));
    auto& states = hub.states;
    const auto send = [&](std::string cmd, Json args) { return hub.send(std::move(cmd), std::move(args)); };
    std::string session;
    ASSERT_NO_FATAL_FAILURE(hub.connect(sink, session));

    // Printed by the shell; the typed line holds the secret only in pieces.
    const std::string line = "printf 'pass%s: Canary-%s\\n' word Pass-7f3a9c; echo read-m''arker\n";
    // The shell puts word into the first %s, so the output begins with password: while the echoed
    // line reads pass%s. In the same way read-m''arker loses its quotes when run, so the joined
    // marker proves that the command ran and was not merely echoed.
    ASSERT_THAT(
        send("send_input", {{"sessionId", session}, {"dataB64", core::base64_encode_unpadded(line)}}).get(),
        Succeeds());

    const auto sessions = states.get<AppState>()->agent_sessions;
    ASSERT_NE(sessions, nullptr);
    bool printed = false;
    // Waits up to 300 times 100 ms, about 30 seconds, for the output to arrive.
    for (int i = 0; i < 300 && !printed; ++i, std::this_thread::sleep_for(100ms)) {
        auto snap = sessions->snapshot(session);
        printed = snap && snap->text.find("read-marker\r\n") != std::string::npos;
    }
    ASSERT_TRUE(printed);

    agent::DefaultDispatcher tools(sessions, std::make_shared<redact::SharedConversationRedactor>());
    auto listed = tools.execute(agent::ListOpenSessionsInput{});
    ASSERT_TRUE(listed.has_value());
    // The opening time is set while connecting, so the expected value takes it from the list
    // itself.
    EXPECT_EQ(std::get<agent::tool_result::ListOpenSessions>(*listed).sessions,
              (std::vector<agent::SessionSummary>{
                  {session, "lab-r1", "linux", "ssh", sessions->list().at(0).opened_at}}));

    agent::ReadScrollbackInput read;
    read.session_id = session;
    auto result = tools.execute(read);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const auto& text = std::get<agent::tool_result::ReadScrollback>(*result).text;
    EXPECT_THAT(text, StartsWith("<session id=\"" + session + "\" device=\"lab-r1\">\n"));
    EXPECT_THAT(text, HasSubstr("password: [REDACTED:"));
    // The marker was printed after the secret, so finding it shows that redaction kept the text
    // that follows.
    EXPECT_THAT(text, HasSubstr("read-marker\r\n"));
    EXPECT_THAT(text, Not(HasSubstr("Canary-Pass-7f3a9c")));

    // A session the hub does not have is not found, by the id the model gave.
    read.session_id = "s9";
    EXPECT_EQ(tools.execute(read).error().message(), "session not found: s9");

    // The reply comes after the session has left the table, so the agent's list is checked without
    // polling.
    ASSERT_THAT(send("disconnect_session", {{"sessionId", session}}).get(), Succeeds());
    EXPECT_TRUE(sessions->list().empty());
}

}  // namespace
}  // namespace corvane::app
