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

void set_env(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

// The agent's read tool over the application's own hub, with a shell on a
// real sshd behind it: the state, commands and sources the application starts.
TEST(AgentReadThroughTheHub, ASecretPrintedOnTheDeviceIsRedactedInTheFramedTail) {
    test_peers::secret_service();
    corvane::testing::TempDir dir;
    test_peers::make_key(dir / "id", "ed25519");
    test_peers::Sshd::Options options;
    options.config = {"ForceCommand exec /bin/sh -i", "SetEnv SHLVL=1"};
    test_peers::Sshd sshd(options);
    sshd.authorize(dir / "id");
    std::ofstream(dir / "corvane.toml") << fmt::format(
        "[[device]]\nid = \"lab-r1\"\nhost = \"127.0.0.1\"\nport = {}\nvendor = \"linux\"\n"
        "auth = \"lab\"\n\n[auth.lab]\nusername = \"root\"\n"
        "secret = {{ backend = \"ssh_key\", path = \"{}\" }}\n",
        sshd.port(), (dir / "id").string());
    set_env("CORVANE_INVENTORY", (dir / "corvane.toml").string());
    set_env("CORVANE_KNOWN_HOSTS", (dir / "known_hosts.toml").string());
    set_env("CORVANE_CONFIG", (dir / "config.toml").string());

    rt::Runtime runtime{2};
    Recorded sink;
    AppHandle handle{sink, [](int) {}};
    StateRegistry states;
    ASSERT_THAT(install_core_state(states, runtime, handle), Succeeds());
    Dispatcher dispatcher(command_table(), {&states, &handle, &runtime});
    const auto send = [&](std::string cmd, Json args) {
        auto reply = std::make_shared<std::promise<IpcResult>>();
        auto got = reply->get_future();
        EXPECT_TRUE(dispatcher.invoke_handler({std::move(cmd), std::move(args), false,
                                               Responder([reply](IpcResult r) { reply->set_value(r); })}));
        return got;
    };

    auto connected = send("connect_device", {{"deviceId", "lab-r1"}});
    std::optional<Json> question;
    for (int i = 0; i < 300 && !question; ++i, std::this_thread::sleep_for(100ms))
        question = sink.find("host-key:confirm");
    ASSERT_TRUE(question.has_value());
    ASSERT_THAT(send("verify_host_key", {{"args",
                                          {{"host", (*question)["host"]},
                                           {"port", (*question)["port"]},
                                           {"trust", true},
                                           {"fingerprint", (*question)["fingerprint"]}}}})
                    .get(),
                Succeeds());
    auto id = connected.get();
    ASSERT_THAT(id, Succeeds());
    const std::string session = id->get<std::string>();

    // Printed by the shell; the typed line holds the secret only in pieces.
    const std::string line = "printf 'pass%s: Canary-%s\\n' word Pass-7f3a9c; echo read-m''arker\n";
    ASSERT_THAT(
        send("send_input", {{"sessionId", session}, {"dataB64", core::base64_encode_unpadded(line)}}).get(),
        Succeeds());

    const auto sessions = states.get<AppState>()->agent_sessions;
    ASSERT_NE(sessions, nullptr);
    bool printed = false;
    for (int i = 0; i < 300 && !printed; ++i, std::this_thread::sleep_for(100ms)) {
        auto snap = sessions->snapshot(session);
        printed = snap && snap->text.find("read-marker\r\n") != std::string::npos;
    }
    ASSERT_TRUE(printed);

    agent::DefaultDispatcher tools(sessions, std::make_shared<redact::SharedConversationRedactor>());
    auto listed = tools.execute(agent::ListOpenSessionsInput{});
    ASSERT_TRUE(listed.has_value());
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
    EXPECT_THAT(text, HasSubstr("read-marker\r\n"));
    EXPECT_THAT(text, Not(HasSubstr("Canary-Pass-7f3a9c")));

    // A session the hub does not have is not found, by the id the model gave.
    read.session_id = "s9";
    EXPECT_EQ(tools.execute(read).error().message(), "session not found: s9");

    ASSERT_THAT(send("disconnect_session", {{"sessionId", session}}).get(), Succeeds());
    EXPECT_TRUE(sessions->list().empty());
}

}  // namespace
}  // namespace corvane::app
