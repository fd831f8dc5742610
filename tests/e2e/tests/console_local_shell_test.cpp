#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "console/tests/socat_pair.hpp"
#include "support/ipc_driver.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::e2e {
namespace {

using corvane::testing::FailsWith;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A corvane-ipc with its settings and per-user folders in a temporary folder.
class ConsoleLocalShellE2E : public ::testing::Test {
protected:
    IpcDriver& driver(std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> env = {
            {"CORVANE_CONFIG", (dir / "config.toml").string()},
            {"CORVANE_INVENTORY", (dir / "corvane.toml").string()},
            {"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
            {"XDG_DATA_HOME", (dir / "xdg-data").string()},
            {"CORVANE_TERMINAL_ENABLED", ""},
        };
        for (auto& e : extra) {
            std::erase_if(env, [&](const auto& base) { return base.first == e.first; });
            env.push_back(std::move(e));
        }
        m_driver.emplace(std::move(env));
        return *m_driver;
    }

    Json connect_args(const std::filesystem::path& port) {
        return Json{{"args", {{"port_path", port.string()}, {"baud", 115200}, {"vendor", "cisco_ios"}}}};
    }

    corvane::testing::TempDir dir;

private:
    std::optional<IpcDriver> m_driver;
};

TEST_F(ConsoleLocalShellE2E, ConsoleOpensExclusivelyAndCloses) {
    corvane::testing::SocatPair cable(dir / "port", dir / "peer");
    auto& d = driver();

    auto opened = d.call("connect_console_cable", connect_args(cable.port()));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(keys_of(*opened), (std::vector<std::string>{"session_id", "label"}));
    const std::string id = (*opened)["session_id"];
    EXPECT_EQ(id.size(), 36u);
    // Not a USB cable the watcher lists: the tab is labelled with the path.
    EXPECT_EQ((*opened)["label"], cable.port().string());

    EXPECT_THAT(d.call("connect_console_cable", connect_args(cable.port())),
                FailsWith(HasSubstr("invalid port configuration for " + cable.port().string() +
                                    ": Device or resource busy")));
    Json no_vendor{{"args", {{"port_path", cable.port().string()}, {"baud", 115200}}}};
    EXPECT_THAT(d.call("connect_console_cable", no_vendor),
                FailsWith("invalid args `args` for command `connect_console_cable`: missing field `vendor`"));
    EXPECT_EQ(d.call("console_send_break", Json{{"sessionId", id}}), Json(nullptr));
    EXPECT_EQ(d.call("list_console_driver_status")->dump(), R"({"missing_drivers":[]})");
    EXPECT_TRUE(d.call("list_console_cables")->is_array());

    EXPECT_EQ(d.call("disconnect_console_session", Json{{"sessionId", id}}), Json(nullptr));
    EXPECT_THAT(d.call("disconnect_console_session", Json{{"sessionId", id}}),
                FailsWith("console session " + id + " not found"));
    EXPECT_THAT(d.call("console_send_break", Json{{"sessionId", id}}),
                FailsWith("console session " + id + " not found"));

    // Closed means released: the port opens again.
    auto again = d.call("connect_console_cable", connect_args(cable.port()));
    EXPECT_TRUE(again) << again.error();
    EXPECT_EQ(d.finish(), 0);
}

TEST_F(ConsoleLocalShellE2E, LocalShellOpensRestartsAndCloses) {
    auto& d = driver();
    Json params{{"params", {{"program", "/bin/sh"}, {"label", "My shell"}, {"cols", 100}, {"rows", 30}}}};
    auto opened = d.call("open_local_shell", params);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(keys_of(*opened), (std::vector<std::string>{"session_id", "label"}));
    const std::string id = (*opened)["session_id"];
    EXPECT_EQ((*opened)["label"], "My shell");

    EXPECT_EQ(d.call("restart_local_shell", Json{{"sessionId", id}}), Json(nullptr));
    EXPECT_EQ(d.call("disconnect_local_session", Json{{"sessionId", id}}), Json(nullptr));
    EXPECT_THAT(d.call("disconnect_local_session", Json{{"sessionId", id}}),
                FailsWith("local session " + id + " not found"));
    EXPECT_THAT(d.call("restart_local_shell", Json{{"sessionId", id}}),
                FailsWith("local session " + id + " not found"));

    Json missing{{"params", {{"program", "/nonexistent/shell"}, {"label", "x"}}}};
    EXPECT_THAT(
        d.call("open_local_shell", missing),
        FailsWith("failed to spawn shell /nonexistent/shell: Unable to spawn /nonexistent/shell because it "
                  "doesn't exist on the filesystem or is not executable (No such file or directory)"));
    EXPECT_THAT(d.call("open_local_shell", Json{{"params", {{"program", "/bin/sh"}}}}),
                FailsWith("invalid args `params` for command `open_local_shell`: missing field `label`"));
    EXPECT_EQ(d.finish(), 0);
}

TEST_F(ConsoleLocalShellE2E, TheSettingOffRefusesLocalShells) {
    auto& d = driver({{"CORVANE_TERMINAL_ENABLED", "off"}});
    EXPECT_EQ(d.call("list_available_shells"), Json::array());
    EXPECT_THAT(d.call("open_local_shell", Json{{"params", {{"program", "/bin/sh"}, {"label", "x"}}}}),
                FailsWith("the local terminal is disabled by configuration"));
    EXPECT_EQ(d.finish(), 0);
}

TEST_F(ConsoleLocalShellE2E, DiscoveryListsWhatAStubPathHolds) {
    for (const char* name : {"python3", "bash", "sh"}) {
        corvane::testing::write_file(dir / "stub" / name,
                                     std::string("#!/bin/sh\necho '") + name + " 1.0'\n");
        std::filesystem::permissions(dir / "stub" / name, std::filesystem::perms::owner_all);
    }
    auto& d = driver({{"PATH", "relative::" + (dir / "stub").string()}, {"SHELL", "/bin/bash"}});
    auto shells = d.call("list_available_shells");
    ASSERT_TRUE(shells) << shells.error();
    std::vector<std::string> seen;
    for (const auto& s : *shells)
        seen.push_back(fmt::format("{} {} {} {}", s["id"].get<std::string>(), s["path"].get<std::string>(),
                                   s["version"].dump(), s["is_default"].get<bool>()));
    const auto stub = (dir / "stub").string();
    EXPECT_THAT(seen, ElementsAre("bash " + stub + "/bash \"bash 1.0\" true", "sh " + stub + "/sh null false",
                                  "python3 " + stub + "/python3 \"python3 1.0\" false"));
    EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace corvane::e2e
