#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/ipc_driver.hpp"
#include "support/ssh_lab.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::HasValue;
using corvane::testing::Succeeds;
using ::testing::HasSubstr;
using ::testing::Not;

// Saved command outputs through corvane-ipc on a real SSH session.
class CapturesE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lab = new SshLab();
        server = &lab->start();
        // A shell that greets, then takes two seconds to show its prompt.
        test_peers::Sshd::Options slow;
        slow.config = {"ForceCommand echo Welcome; sleep 2; exec /bin/sh -i", "SetEnv SHLVL=1"};
        slow_server = &lab->start(std::move(slow));
    }
    static void TearDownTestSuite() { delete lab; }

    CapturesE2E() {
        std::ofstream(dir / "corvane.toml") << SshLab::device("lab/r1", server->port())
                                            << SshLab::device("lab/slow", slow_server->port()) << lab->auth();
        auto env = lab_env(dir.path());
        env.emplace_back("XDG_CONFIG_HOME", (dir / "config").string());
        driver.emplace(std::move(env));
    }

    std::string connect() {
        auto session = connect_device(*driver, "lab/r1");
        EXPECT_THAT(session, Succeeds());
        // The shell's first prompt, so that it is not part of the first capture.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return session.value_or("");
    }

    std::string content(const std::string& id) {
        auto text = driver->call("read_capture", {{"id", id}});
        return text ? text->get<std::string>() : "(" + text.error() + ")";
    }

    corvane::testing::TempDir dir;
    std::optional<IpcDriver> driver;
    static inline SshLab* lab = nullptr;
    static inline test_peers::Sshd* server = nullptr;
    static inline test_peers::Sshd* slow_server = nullptr;
};

TEST_F(CapturesE2E, TwoCapturesWithAChangeBetweenDiffAndSecretsStayOut) {
    const auto session = connect();
    const auto state = dir / "state.txt";
    std::ofstream(state) << "hostname r1\ninterface eth0\n";
    const auto command = "cat " + state.string() + "; echo key AKIA" + std::string("ABCDEFGHIJKLMNOP");
    auto first = driver->call("capture_command", {{"sessionId", session}, {"command", command}});
    ASSERT_THAT(first, Succeeds());
    EXPECT_EQ((*first)["device_id"], "lab/r1");
    EXPECT_EQ((*first)["command"], command);
    std::ofstream(state) << "hostname r1\ninterface eth1\n";
    // Ids have a sub-second time in them; make sure the second differs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto second = driver->call("capture_command", {{"sessionId", session}, {"command", command}});
    ASSERT_THAT(second, Succeeds());

    const auto a = (*first)["id"].get<std::string>();
    const auto b = (*second)["id"].get<std::string>();
    EXPECT_THAT(content(a), HasSubstr("interface eth0"));
    EXPECT_THAT(content(a), HasSubstr("[REDACTED:aws-access-key]"));
    EXPECT_THAT(content(a), Not(HasSubstr("AKIAABCDEFGHIJKLMNOP")));
    auto diff = driver->call("diff_captures", {{"a", a}, {"b", b}});
    ASSERT_THAT(diff, Succeeds());
    EXPECT_EQ((*diff)["added"], 1);
    EXPECT_EQ((*diff)["removed"], 1) << diff->dump();
    EXPECT_THAT(diff->dump(), HasSubstr(R"({"op":"delete","text":"interface eth0"})"));
    EXPECT_THAT(diff->dump(), HasSubstr(R"({"op":"insert","text":"interface eth1"})"));

    auto listed = driver->call("list_captures");
    ASSERT_THAT(listed, Succeeds());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["id"], b);
    EXPECT_THAT(driver->call("delete_capture", {{"id", a}}), Succeeds());
    EXPECT_THAT(driver->call("read_capture", {{"id", a}}), FailsWith(HasSubstr("capture not found: ")));
}

TEST_F(CapturesE2E, CapturesOnOneSessionDoNotTakeEachOthersOutput) {
    const auto session = connect();
    driver->send_line(
        Json{{"id", "slow"},
             {"cmd", "capture_command"},
             {"args", {{"sessionId", session}, {"command", "echo SLOW-1; sleep 0.5; echo SLOW-2"}}}}
            .dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    driver->send_line(Json{{"id", "fast"},
                           {"cmd", "capture_command"},
                           {"args", {{"sessionId", session}, {"command", "echo FAST"}}}}
                          .dump());
    const Json slow = driver->wait_reply("slow");
    const Json fast = driver->wait_reply("fast");
    ASSERT_TRUE(slow.contains("ok") && fast.contains("ok")) << slow.dump() << fast.dump();
    const auto slow_text = content(slow["ok"]["id"]);
    const auto fast_text = content(fast["ok"]["id"]);
    EXPECT_THAT(slow_text, HasSubstr("SLOW-2"));
    EXPECT_THAT(slow_text, Not(HasSubstr("FAST")));
    EXPECT_THAT(fast_text, HasSubstr("FAST"));
    EXPECT_THAT(fast_text, Not(HasSubstr("SLOW")));
}

// A command sent the moment the session opens is typed once the shell shows
// its prompt, and an answer that starts after a pause is still awaited: both
// used to come back as the command's echo alone.
TEST_F(CapturesE2E, TheAnswerIsAwaitedBeforeTheShellIsReadyAndAfterItsEcho) {
    auto session = connect_device(*driver, "lab/slow");
    ASSERT_THAT(session, Succeeds());
    auto early = driver->call("capture_command", {{"sessionId", *session}, {"command", "echo $((6 * 7))"}});
    ASSERT_THAT(early, Succeeds());
    EXPECT_THAT(content((*early)["id"]), HasSubstr("\n42"));

    auto late =
        driver->call("capture_command", {{"sessionId", *session}, {"command", "sleep 2; echo $((6 * 8))"}});
    ASSERT_THAT(late, Succeeds());
    EXPECT_THAT(content((*late)["id"]), HasSubstr("\n48"));
}

TEST_F(CapturesE2E, CollectionsSkipBlankCommandsAndReportEachFailure) {
    const auto session = connect();
    auto rows = driver->call(
        "run_collection", {{"sessionId", session}, {"commands", {"", "  ", "\n", "echo one", "echo bad\r"}}});
    ASSERT_THAT(rows, Succeeds());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0]["command"], "echo one");
    EXPECT_THAT(driver->call("run_collection", {{"sessionId", session}, {"commands", {"a\tb", "c\rd"}}}),
                FailsWith("a\tb: dispatcher error: refusing to send command containing control characters; "
                          "c\rd: dispatcher error: refusing to send command containing control characters"));
    EXPECT_THAT(driver->call("run_collection", {{"sessionId", session}, {"commands", Json::array()}}),
                HasValue(Json::array()));
    EXPECT_THAT(driver->call("capture_command", {{"sessionId", "no-such"}, {"command", "ls"}}),
                FailsWith("session no-such not found or not an SSH session"));
}

}  // namespace
}  // namespace corvane::e2e
