/*
 * Exercises serial console and local shell sessions end to end through the IPC driver. Socat pairs
 * stand in for cables, with the test playing the device at the peer end, a fake sysfs tree
 * describes the USB side, and real /bin/sh processes serve as shells. Opening a session yields an
 * id, which later commands take as an argument and which names the session's events. Output and
 * events arrive on their own schedule, so the tests poll up to a deadline instead of expecting
 * them at once.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "console/tests/socat_pair.hpp"
#include "console/tests/sysfs_fixture.hpp"
#include "core/file.hpp"
#include "support/ipc_driver.hpp"
#include "support/terminal.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::e2e {
namespace {

using corvane::testing::FailsWith;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Waits until an event the predicate accepts has arrived; false when time is up.
bool wait_for_event(IpcDriver& d, const std::function<bool(const Event&)>& accept,
                    std::chrono::seconds limit = std::chrono::seconds(15)) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round scans the whole event list from its start, so an event that came before the
        // call counts too. To wait for a second event of the same kind, compare counts instead, as
        // the restart test does.
        for (const auto& e : d.events())
            if (accept(e)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Looks at the name alone and ignores the payload; use wait_for_event with a predicate when the
// payload matters.
bool has_event(IpcDriver& d, const std::string& name) {
    return wait_for_event(d, [&](const Event& e) { return e.name == name; });
}

// A corvane-ipc with its settings and per-user folders in a temporary folder.
class ConsoleLocalShellE2E : public ::testing::Test {
protected:
    // Starts a driver whose settings, inventory and home folders all lie in the temporary folder,
    // so the user's own files play no part. Entries in extra win over the defaults.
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
            // Drops the default of the same name before adding the new value, so a variable
            // appears once. With {"CORVANE_TERMINAL_ENABLED", "off"} the empty default goes and
            // "off" is the sole entry left.
            std::erase_if(env, [&](const auto& base) { return base.first == e.first; });
            env.push_back(std::move(e));
        }
        // Destroys the driver of an earlier call before building the new one, so a reference from
        // that call must not be used any more.
        m_driver.emplace(std::move(env));
        return *m_driver;
    }

    Json connect_args(const std::filesystem::path& port) {
        return Json{{"args", {{"port_path", port.string()}, {"baud", 115200}, {"vendor", "cisco_ios"}}}};
    }

    corvane::testing::TempDir dir;

private:
    // Declared after the folder, so the driver is gone before the folder it works in is removed.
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

    // The first session still holds the port here. The busy error shows that the open is
    // exclusive, so this check has to stay ahead of the disconnect.
    EXPECT_THAT(d.call("connect_console_cable", connect_args(cable.port())),
                FailsWith(HasSubstr("invalid port configuration for " + cable.port().string() +
                                    ": Device or resource busy")));
    // Same arguments as connect_args without the vendor, which has no default. The port is still
    // busy at this point, yet the missing field is what gets reported.
    Json no_vendor{{"args", {{"port_path", cable.port().string()}, {"baud", 115200}}}};
    EXPECT_THAT(d.call("connect_console_cable", no_vendor),
                FailsWith("invalid args `args` for command `connect_console_cable`: missing field `vendor`"));
    EXPECT_EQ(d.call("console_send_break", Json{{"sessionId", id}}), Json(nullptr));
    EXPECT_EQ(d.call("list_console_driver_status")->dump(), R"({"missing_drivers":[]})");
    EXPECT_TRUE(d.call("list_console_cables")->is_array());

    EXPECT_EQ(d.call("disconnect_console_session", Json{{"sessionId", id}}), Json(nullptr));
    // Closing is not idempotent: the first disconnect forgets the id, and from then on both a
    // repeat and a break are answered with "not found".
    EXPECT_THAT(d.call("disconnect_console_session", Json{{"sessionId", id}}),
                FailsWith("console session " + id + " not found"));
    EXPECT_THAT(d.call("console_send_break", Json{{"sessionId", id}}),
                FailsWith("console session " + id + " not found"));

    // Closed means released: the port opens again.
    auto again = d.call("connect_console_cable", connect_args(cable.port()));
    EXPECT_TRUE(again) << again.error();
    EXPECT_EQ(d.finish(), 0);
}

TEST_F(ConsoleLocalShellE2E, ACableCarriesBytesBothWaysAndComesBackUnderItsId) {
    // A USB cable in a fake sysfs whose device node is one end of a socat pair.
    corvane::testing::FakeSysfs sysfs(dir / "sys");
    std::filesystem::create_directories(dir / "dev");
    // The node's file name has to equal the device name in the fake sysfs, since that name is what
    // links the USB details to the port.
    const auto port = dir / "dev" / "ttyUSB0";
    // The ids are hex text here and numbers in the listing: 0403 becomes 1027 and 6001 becomes
    // 24577.
    const corvane::testing::FakeUsbCable usb{"ttyUSB0",         "0403",    "6001", "FTDI",
                                             "FT232R USB UART", "A50285BI"};
    // Held by pointer because the test pulls this pair and later puts a new one in its place. Node
    // and sysfs entry both exist before the driver starts, which makes the cable one that was
    // present from the beginning.
    auto cable = std::make_unique<corvane::testing::SocatPair>(port, dir / "peer");
    sysfs.plug(usb);
    auto& d = driver({{"CORVANE_TEST_SYSFS_ROOT", sysfs.root().string()},
                      {"CORVANE_TEST_DEV_DIR", (dir / "dev").string()}});
    // Builds a predicate for one kind of plug event on this port. The kind is copied into the
    // inner lambda, while the port is captured by reference and has to outlive it.
    auto plug = [&](const char* kind) {
        return [kind, &port](const Event& e) {
            return e.name == "console:plug" && e.payload["kind"] == kind &&
                   e.payload["port"]["port_path"] == port.string();
        };
    };
    // Present at start: listed once the watcher's first look is done, without a plug event.
    const std::string listed =
        R"([{"port_path":")" + port.string() +
        R"(","usb":{"vid":1027,"pid":24577,"manufacturer":"FTDI","product":"FT232R USB UART","serial_number":"A50285BI"}}])";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The first look may still be running when the driver answers, so the list is polled until it
    // matches in full. The comparison after the loop reports the difference if time ran out.
    while (d.call("list_console_cables")->dump() != listed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(d.call("list_console_cables")->dump(), listed);
    EXPECT_THAT(d.events(),
                ::testing::Not(::testing::Contains(::testing::Field(&Event::name, "console:plug"))));

    auto opened = d.call("connect_console_cable", connect_args(port));
    ASSERT_TRUE(opened) << opened.error();
    const std::string id = (*opened)["session_id"];
    EXPECT_EQ((*opened)["label"], "FTDI FT232R USB UART (A50285BI)");

    // 115200 8N1 without flow control, as asked.
    {
        // Line settings belong to the terminal device, not to one descriptor, so a second open
        // reads back what the driver set. O_NOCTTY keeps the port from becoming the test's
        // controlling terminal.
        int fd = ::open(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios tio{};
        ASSERT_EQ(::tcgetattr(fd, &tio), 0);
        ::close(fd);
        EXPECT_EQ(::cfgetospeed(&tio), B115200);
        // The character size is a field of several bits, so it is masked with CSIZE and compared
        // as a whole. The next check wants no parity, one stop bit and no hardware flow control.
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    }

    core::UniqueFd peer(cable->open_peer());
    ASSERT_EQ(::write(peer.get(), "Router>", 7), 7);
    EXPECT_TRUE(output_shows(d, id, "Router>"));
    ASSERT_EQ(d.call("send_input", input(id, "show version\r")), Json(nullptr));
    // 13 is the length of "show version\r"; the carriage return has to reach the device unchanged.
    EXPECT_EQ(corvane::testing::read_for(peer.get(), 13), "show version\r");

    // Pulled: the session ends and the cable leaves the list.
    peer.reset();
    cable->pull();
    // Pulling the pair takes the port away from the session, and removing the sysfs entry takes
    // the cable off the list. The two effects are awaited separately, as the session's closed
    // event and the watcher's removed event.
    sysfs.unplug("ttyUSB0");
    EXPECT_TRUE(has_event(d, "pty:" + id + ":closed"));
    EXPECT_TRUE(wait_for_event(d, plug("removed")));
    EXPECT_EQ(d.call("list_console_cables"), Json::array());
    // Checked before the cable returns, so the later wait for this event cannot be met by an older
    // one.
    EXPECT_THAT(d.events(),
                ::testing::Not(::testing::Contains(::testing::Field(&Event::name, "console:reconnected"))));

    // Plugged back under the same node: the same id carries on.
    cable = std::make_unique<corvane::testing::SocatPair>(port, dir / "peer");
    // The new pair is in place before sysfs announces the cable, so the port can be opened as soon
    // as the watcher notices it.
    sysfs.plug(usb);
    ASSERT_TRUE(wait_for_event(
        d, [&](const Event& e) { return e.name == "console:reconnected" && e.payload == id; }));
    peer = core::UniqueFd(cable->open_peer());
    ASSERT_EQ(::write(peer.get(), "Router#", 7), 7);
    // Output is gathered per session id, so the text from before the pull stands directly in front
    // of the new prompt.
    EXPECT_TRUE(output_shows(d, id, "Router>Router#"));
    ASSERT_EQ(d.call("send_input", input(id, "exit\r")), Json(nullptr));
    EXPECT_EQ(corvane::testing::read_for(peer.get(), 5), "exit\r");
    EXPECT_EQ(d.call("disconnect_session", Json{{"sessionId", id}}), Json(nullptr));
    EXPECT_EQ(d.finish(), 0);
}

TEST_F(ConsoleLocalShellE2E, ALocalShellRunsResizesExitsAndRestartsUnderItsId) {
    auto& d = driver();
    // Extra variables are passed as [name, value] pairs. A prompt of the test's own gives it a
    // known text to wait for, whatever /bin/sh would show by default.
    Json params{{"params",
                 {{"program", "/bin/sh"},
                  {"label", "sh"},
                  {"env", Json::array({Json::array({"PS1", "sh-ready> "})})}}}};
    auto opened = d.call("open_local_shell", params);
    ASSERT_TRUE(opened) << opened.error();
    const std::string id = (*opened)["session_id"];
    // The first prompt, written before the reply, reaches the tab too.
    EXPECT_TRUE(output_shows(d, id, "sh-ready> "));

    // The terminal echoes the typed line with $TERM unexpanded, so the expanded text can only come
    // from the shell having run the command.
    ASSERT_EQ(d.call("send_input", input(id, "echo T=$TERM C=$COLORTERM\r")), Json(nullptr));
    EXPECT_TRUE(output_shows(d, id, "T=xterm-256color C=truecolor"));
    EXPECT_EQ(d.call("resize_pty", Json{{"sessionId", id}, {"cols", 132}, {"rows", 43}}), Json(nullptr));
    ASSERT_EQ(d.call("send_input", input(id, "stty size\r")), Json(nullptr));
    // stty size prints rows before columns, so 132 columns by 43 rows reads "43 132". The terminal
    // turns each newline into "\r\n", and matching both ends pins the text to a line of its own.
    EXPECT_TRUE(output_shows(d, id, "\r\n43 132\r\n"));
    ASSERT_EQ(d.call("send_input", input(id, "echo $((6*7))\r")), Json(nullptr));
    EXPECT_TRUE(output_shows(d, id, "\r\n42\r\n"));
    ASSERT_EQ(d.call("send_input", input(id, "exit\r")), Json(nullptr));
    EXPECT_TRUE(has_event(d, "pty:" + id + ":closed"));

    // A new shell under the same id; Ctrl+D at its prompt ends it too.
    EXPECT_EQ(d.call("restart_local_shell", Json{{"sessionId", id}}), Json(nullptr));
    ASSERT_EQ(d.call("send_input", input(id, "echo again-$((6*7))\r")), Json(nullptr));
    EXPECT_TRUE(output_shows(d, id, "again-42"));
    EXPECT_THAT(output_of(d, id), ::testing::StartsWith("sh-ready> "));
    // The first shell already left a closed event under this id, which has_event would accept at
    // once. Counting the events tells the second ending from the first.
    const auto closed = [&] {
        return std::ranges::count_if(d.events(),
                                     [&](const Event& e) { return e.name == "pty:" + id + ":closed"; });
    };
    const auto closed_before = closed();
    // Byte 4 is Ctrl+D. It is sent alone because a shell takes it as end of input only on an empty
    // line.
    ASSERT_EQ(d.call("send_input", input(id, "\x04")), Json(nullptr));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (closed() == closed_before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Exactly one more: the second ending must be announced, and not twice.
    EXPECT_EQ(closed(), closed_before + 1);
    // The shell has ended, but its session stays known until it is disconnected.
    EXPECT_EQ(d.call("disconnect_session", Json{{"sessionId", id}}), Json(nullptr));
    EXPECT_EQ(d.finish(), 0);
}

// The driver restarts itself with heap tunables of its own; what it starts
// sees the environment it was given, the caller's tunables included.
TEST_F(ConsoleLocalShellE2E, ALocalShellSeesTheDriversEnvironmentAsGiven) {
    // A null result means the variable is unset for the test itself, in which case the shell is
    // expected to print "none".
    const char* outer = std::getenv("GLIBC_TUNABLES");
    struct Case {
        std::optional<std::string> tunables;
        std::string shown;
    } cases[] = {
        {std::nullopt, outer ? std::string(outer) : "none"},
        {"glibc.malloc.perturb=0", "glibc.malloc.perturb=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        std::vector<std::pair<std::string, std::string>> extra;
        // Without a value the variable is left out of the extras altogether, so the driver
        // inherits whatever the test runs with.
        if (c.tunables) extra.emplace_back("GLIBC_TUNABLES", *c.tunables);
        auto& d = driver(std::move(extra));
        auto shell = d.call("open_local_shell", Json{{"params", {{"program", "/bin/sh"}, {"label", "sh"}}}});
        ASSERT_TRUE(shell) << shell.error();
        const std::string id = (*shell)["session_id"];
        // ${NAME-none} without a colon falls back only when the variable is unset, so an empty
        // value would print "G=." and not "G=none.". The closing dot marks where the value ends,
        // so a longer one does not match.
        ASSERT_EQ(d.call("send_input", input(id, "echo \"G=${GLIBC_TUNABLES-none}.\"\r")), Json(nullptr));
        // The leading newline rules out the echoed command, where a quote stands before "G=".
        EXPECT_TRUE(output_shows(d, id, "\nG=" + c.shown + ".")) << output_of(d, id);
        EXPECT_EQ(d.call("disconnect_session", Json{{"sessionId", id}}), Json(nullptr));
        EXPECT_EQ(d.finish(), 0);
    }
}

// The routed disconnect of a live session lets go of what it held: the
// serial port opens again, and the shell is ended and reaped, not left a zombie.
TEST_F(ConsoleLocalShellE2E, DisconnectSessionReleasesThePortAndReapsTheShell) {
    corvane::testing::SocatPair cable(dir / "port", dir / "peer");
    auto& d = driver();
    auto console = d.call("connect_console_cable", connect_args(cable.port()));
    ASSERT_TRUE(console) << console.error();
    // disconnect_session takes ids of console and shell sessions alike, unlike the commands made
    // for one kind. The second connect would fail as busy if the port were still held.
    EXPECT_EQ(d.call("disconnect_session", Json{{"sessionId", (*console)["session_id"]}}), Json(nullptr));
    auto again = d.call("connect_console_cable", connect_args(cable.port()));
    EXPECT_TRUE(again) << again.error();

    auto shell = d.call("open_local_shell", Json{{"params", {{"program", "/bin/sh"}, {"label", "sh"}}}});
    ASSERT_TRUE(shell) << shell.error();
    const std::string id = (*shell)["session_id"];
    // $$ expands to the shell's own process id, and the dot gives the parsing below an end to look
    // for.
    ASSERT_EQ(d.call("send_input", input(id, "echo pid=$$.\r")), Json(nullptr));
    ASSERT_TRUE(output_shows(d, id, "\npid="));
    const std::string out = output_of(d, id);
    // 5 is the length of "\npid=", so the position lands on the first digit. For "\npid=4242." the
    // next dot is four characters on, which gives "4242".
    const auto at = out.find("\npid=") + 5;
    const std::string pid = out.substr(at, out.find('.', at) - at);
    // Shows that the id was read correctly; without this, a wrong one would make the final check
    // pass for nothing.
    ASSERT_TRUE(std::filesystem::exists("/proc/" + pid)) << pid;
    EXPECT_EQ(d.call("disconnect_session", Json{{"sessionId", id}}), Json(nullptr));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A zombie keeps its /proc entry until its parent collects it, so the entry vanishing proves
    // the reaping. The driver must still be running here, because its exit would hand the shell to
    // another process to reap.
    while (std::filesystem::exists("/proc/" + pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "the shell " << pid << " was not reaped";
}

TEST_F(ConsoleLocalShellE2E, LocalShellOpensRestartsAndCloses) {
    auto& d = driver();
    Json params{{"params", {{"program", "/bin/sh"}, {"label", "My shell"}, {"cols", 100}, {"rows", 30}}}};
    auto opened = d.call("open_local_shell", params);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(keys_of(*opened), (std::vector<std::string>{"session_id", "label"}));
    const std::string id = (*opened)["session_id"];
    EXPECT_EQ((*opened)["label"], "My shell");

    // The first shell has not exited, so this restart replaces a running one, where the earlier
    // test restarts an ended one.
    EXPECT_EQ(d.call("restart_local_shell", Json{{"sessionId", id}}), Json(nullptr));
    EXPECT_EQ(d.call("disconnect_local_session", Json{{"sessionId", id}}), Json(nullptr));
    EXPECT_THAT(d.call("disconnect_local_session", Json{{"sessionId", id}}),
                FailsWith("local session " + id + " not found"));
    // A disconnected id cannot be revived: restart needs a session that is still known.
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
    // Replaces the empty default from the fixture. With the terminal off, listing answers with an
    // empty array while opening is an error, so a caller has to handle both.
    auto& d = driver({{"CORVANE_TERMINAL_ENABLED", "off"}});
    EXPECT_EQ(d.call("list_available_shells"), Json::array());
    EXPECT_THAT(d.call("open_local_shell", Json{{"params", {{"program", "/bin/sh"}, {"label", "x"}}}}),
                FailsWith("the local terminal is disabled by configuration"));
    EXPECT_EQ(d.finish(), 0);
}

TEST_F(ConsoleLocalShellE2E, DiscoveryListsWhatAStubPathHolds) {
    for (const char* name : {"python3", "bash", "sh"}) {
        // The stubs print their name and "1.0" for any arguments, so a version in the listing
        // shows that the stub was run.
        corvane::testing::write_file(dir / "stub" / name,
                                     std::string("#!/bin/sh\necho '") + name + " 1.0'\n");
        // Adds the execute permission, which a newly written file lacks.
        std::filesystem::permissions(dir / "stub" / name, std::filesystem::perms::owner_all);
    }
    // PATH begins with a relative entry and an empty one, and neither may add a shell to the list.
    // SHELL names /bin/bash, outside the stub folder, yet the stub bash is expected as the
    // default.
    auto& d = driver({{"PATH", "relative::" + (dir / "stub").string()}, {"SHELL", "/bin/bash"}});
    auto shells = d.call("list_available_shells");
    ASSERT_TRUE(shells) << shells.error();
    std::vector<std::string> seen;
    // Dumping the version as JSON keeps a missing one, null, apart from a string, which appears in
    // quotes.
    for (const auto& s : *shells)
        seen.push_back(fmt::format("{} {} {} {}", s["id"].get<std::string>(), s["path"].get<std::string>(),
                                   s["version"].dump(), s["is_default"].get<bool>()));
    const auto stub = (dir / "stub").string();
    // The order is fixed, not that of creation, where python3 came first. sh has no version
    // although its stub would print one.
    EXPECT_THAT(seen, ElementsAre("bash " + stub + "/bash \"bash 1.0\" true", "sh " + stub + "/sh null false",
                                  "python3 " + stub + "/python3 \"python3 1.0\" false"));
    EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace corvane::e2e
