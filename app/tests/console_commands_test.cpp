#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/console/console.hpp"
#include "app/exit_state.hpp"
#include "app/terminal/session_executor.hpp"
#include "app/tests/recorded_events.hpp"
#include "console/tests/socat_pair.hpp"
#include "console/tests/sysfs_fixture.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::app::console {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using ::testing::ElementsAre;

using test_support::Recorded;

// A console whose cable is a socat pair behind /dev/ttyUSB0 of a fake sysfs
// and device folder: pulling the cable kills socat and unplugs the sysfs entry.
class ConsoleCommandsTest : public ::testing::Test {
protected:
    ConsoleCommandsTest() {
        std::filesystem::create_directories(dir / "dev");
        states.manage(std::make_shared<OpenWorkRegistry>());
        states.get<OpenWorkRegistry>()->add(terminals);
        state = install(states, runtime, handle, terminals, {{sysfs.root(), dir / "dev"}, 20ms});
    }

    void plug_cable() {
        cable.emplace(dir / "dev" / "ttyUSB0", dir / "peer");
        sysfs.plug({"ttyUSB0", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"});
        // The watcher publishes the plug from its own thread; waiting for it here
        // keeps that thread from waking the runtime while the fixture tears it down.
        EXPECT_TRUE(eventually([&] { return !state->hotplug.current().empty(); }));
    }
    void pull_cable() {
        sysfs.unplug("ttyUSB0");
        cable.reset();
    }

    template <class Pred>
    bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return pred();
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return testing::block_on(runtime.executor(), std::move(op));
    }

    std::expected<Json, std::string> connect(const std::string& path) {
        ConsoleConnectArgs args{};
        args.params.port_path = path;
        args.params.baud = 115200;
        args.params.vendor = core::inventory::Vendor::from_tag("cisco_ios");
        return run(connect_console_cable(handle, state, terminals, std::move(args)));
    }

    std::shared_ptr<corvane::console::Session> session_of(const std::string& id) {
        auto found = terminals->find(id, TerminalKind::console);
        if (!found) return nullptr;
        return std::get<std::shared_ptr<corvane::console::Session>>(found->carrier());
    }

    // The console's own events; the tab's output events are looked at apart.
    std::vector<std::string> event_names(std::string_view prefix = "console:") {
        std::vector<std::string> out;
        for (auto& [name, payload] : sink.snapshot())
            if (name.starts_with(prefix)) out.push_back(name + " " + payload.dump());
        return out;
    }

    // Bytes written at the far end come out of the session, and the reverse.
    void expect_bytes_both_ways(corvane::console::Session& session) {
        int peer = cable->open_peer();
        auto rx = session.output().subscribe();
        ASSERT_EQ(::write(peer, "Router>", 7), 7);
        std::string got = run([&]() -> asio::awaitable<std::string> {
            std::string text;
            while (text.size() < 7) {
                auto r = co_await rt::timeout(5s, rx.recv());
                if (!r || !*r) break;
                text += ***r;
            }
            co_return text;
        }());
        EXPECT_EQ(got, "Router>");
        EXPECT_THAT(run(session.send_input("enable\r")), Succeeds());
        EXPECT_EQ(testing::read_for(peer, 7), "enable\r");
        ::close(peer);
    }

    testing::TempDir dir;
    testing::FakeSysfs sysfs{dir / "sys"};
    std::optional<testing::SocatPair> cable;
    Recorded sink;
    AppHandle handle{sink, [](int) {}};
    rt::Runtime runtime{2};
    StateRegistry states;
    std::shared_ptr<TerminalTable> terminals = std::make_shared<TerminalTable>();
    std::shared_ptr<ConsoleState> state;
};

TEST_F(ConsoleCommandsTest, APulledCableThatReturnsReopensUnderTheSameId) {
    plug_cable();
    ASSERT_TRUE(eventually([&] { return list_console_cables(state).size() == 1; }));
    EXPECT_EQ(list_console_cables(state)[0]["port_path"], (dir / "dev" / "ttyUSB0").string());

    auto reply = connect((dir / "dev" / "ttyUSB0").string());
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["session_id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ((*reply)["label"], "FTDI FT232R USB UART (A50285BI)");
    auto first = session_of(id);
    ASSERT_TRUE(first);
    expect_bytes_both_ways(*first);
    EXPECT_TRUE(states.get<OpenWorkRegistry>()->any_open());

    pull_cable();
    auto flag = first->output().closed();
    ASSERT_TRUE(eventually([&] { return flag.borrow(); }));
    EXPECT_EQ(first->close_reason(), "end of stream");
    // The tab hears of the pulled cable once.
    ASSERT_TRUE(eventually([&] { return event_names("pty:" + id + ":closed").size() == 1; }));
    EXPECT_THAT(event_names("pty:" + id + ":closed")[0], ::testing::HasSubstr("remote closed the channel"));
    // A console whose port went away no longer holds back quitting.
    EXPECT_FALSE(states.get<OpenWorkRegistry>()->any_open());
    first.reset();

    plug_cable();
    ASSERT_TRUE(eventually([&] {
        auto s = session_of(id);
        return s && !s->output().closed().borrow();
    })) << ::testing::PrintToString(event_names());
    auto second = session_of(id);
    expect_bytes_both_ways(*second);
    EXPECT_EQ(second->output().scrollback()->snapshot(), "Router>");
    ASSERT_TRUE(eventually([&] { return event_names().size() == 4; }))
        << ::testing::PrintToString(event_names());
    const std::string port =
        R"({"port_path":")" + (dir / "dev" / "ttyUSB0").string() +
        R"(","usb":{"vid":1027,"pid":24577,"manufacturer":"FTDI","product":"FT232R USB UART","serial_number":"A50285BI"}})";
    // The watcher started before the first plug, so that one is an addition too.
    // The plug events keep their order; the reconnection comes from a task of
    // its own, so it may come before or after the second addition.
    const auto names = event_names();
    std::vector<std::string> plugs;
    std::ranges::copy_if(names, std::back_inserter(plugs),
                         [](const std::string& n) { return n.starts_with("console:plug "); });
    EXPECT_THAT(plugs, ElementsAre(R"(console:plug {"kind":"added","port":)" + port + "}",
                                   R"(console:plug {"kind":"removed","port":)" + port + "}",
                                   R"(console:plug {"kind":"added","port":)" + port + "}"));
    const auto reconnected = std::ranges::find(names, "console:reconnected \"" + id + "\"");
    ASSERT_NE(reconnected, names.end()) << ::testing::PrintToString(names);
    EXPECT_GT(reconnected - names.begin(), 1) << ::testing::PrintToString(names);

    EXPECT_THAT(run(disconnect_console_session(terminals, id)), Succeeds());
    EXPECT_THAT(run(disconnect_console_session(terminals, id)),
                FailsWith("console session " + id + " not found"));
}

TEST_F(ConsoleCommandsTest, OnlyDroppedConsolesOnThatPathAreReopened) {
    plug_cable();
    auto reply = connect((dir / "dev" / "ttyUSB0").string());
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["session_id"];
    auto live = session_of(id);

    // An "added" for the path of a console that still runs changes nothing.
    run(reconnect_dropped_sessions(handle, terminals, (dir / "dev" / "ttyUSB0").string()));
    EXPECT_EQ(session_of(id), live);

    // A dropped console whose port has not come back stays dropped and keeps its id.
    cable->pull();
    auto flag = live->output().closed();
    ASSERT_TRUE(eventually([&] { return flag.borrow(); }));
    run(reconnect_dropped_sessions(handle, terminals, (dir / "dev" / "ttyUSB0").string()));
    EXPECT_EQ(session_of(id), live);

    // The same cable back at another path: nothing to reopen there.
    testing::SocatPair elsewhere(dir / "dev" / "ttyUSB1", dir / "peer1");
    run(reconnect_dropped_sessions(handle, terminals, (dir / "dev" / "ttyUSB1").string()));
    EXPECT_EQ(session_of(id), live);
    for (auto& [name, payload] : sink.snapshot()) EXPECT_NE(name, "console:reconnected");
}

// A paste as the tab sends it: chunk after chunk, each waiting for room in
// the session's queue. Ends with the first refusal's text.
asio::awaitable<std::string> paste_until_refused(std::shared_ptr<corvane::console::Session> session,
                                                 std::shared_ptr<std::atomic<int>> sent) {
    const std::string chunk(4096, 'p');
    for (int i = 0; i < 4096; ++i) {
        auto r = co_await session->send_input(chunk);
        if (!r) co_return r.error().message();
        ++*sent;
    }
    co_return "every chunk was queued";
}

// The far end never reads, so the paste stalls with the queue full and one
// more chunk waiting for room; disconnecting ends it and frees the port for
// the next connect straight away.
TEST_F(ConsoleCommandsTest, DisconnectWithAPendingPasteFreesThePort) {
    plug_cable();
    const std::string path = (dir / "dev" / "ttyUSB0").string();
    auto reply = connect(path);
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["session_id"];
    auto sent = std::make_shared<std::atomic<int>>(0);
    auto pasting = rt::spawn(runtime.executor(), paste_until_refused(session_of(id), sent));
    ASSERT_TRUE(eventually([&] { return sent->load() >= 256; }, 30000ms));

    EXPECT_THAT(run(disconnect_console_session(terminals, id)), Succeeds());
    auto again = connect(path);
    ASSERT_TRUE(again) << again.error();
    auto ended = run(pasting.join());
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, "session is closed");
    EXPECT_THAT(run(disconnect_console_session(terminals, (*again)["session_id"])), Succeeds());
}

TEST_F(ConsoleCommandsTest, CommandErrors) {
    plug_cable();
    const std::string path = (dir / "dev" / "ttyUSB0").string();
    // Not yet seen by the watcher, or not a USB port: the label is the path.
    auto reply = connect((dir / "peer").string());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["label"], (dir / "peer").string());
    EXPECT_THAT(run(disconnect_console_session(terminals, (*reply)["session_id"])), Succeeds());

    auto held = connect(path);
    ASSERT_TRUE(held) << held.error();
    EXPECT_THAT(connect(path), FailsWith(::testing::StartsWith("invalid port configuration for " + path +
                                                               ": Device or resource busy")));
    EXPECT_THAT(connect((dir / "dev" / "ttyUSB9").string()),
                FailsWith("failed to open serial port " + (dir / "dev" / "ttyUSB9").string() +
                          ": No such file or directory"));

    EXPECT_THAT(run(console_send_break(terminals, "no-such-id")),
                FailsWith("console session no-such-id not found"));
    const std::string id = (*held)["session_id"];
    EXPECT_THAT(run(console_send_break(terminals, id)), Succeeds());

    // Once the writer has failed, breaks are refused but the entry stays.
    cable->pull();
    auto session = session_of(id);
    std::expected<void, corvane::console::ConsoleError> sent;
    for (int i = 0; i < 100 && sent; ++i) {
        sent = run(session->send_input("x"));
        if (sent) std::this_thread::sleep_for(20ms);
    }
    session.reset();
    EXPECT_THAT(run(console_send_break(terminals, id)), FailsWith("session is closed"));
    EXPECT_THAT(run(disconnect_console_session(terminals, id)), Succeeds());
    EXPECT_EQ(run(list_console_driver_status()).dump(), R"({"missing_drivers":[]})");
}

TEST_F(ConsoleCommandsTest, ArgumentsAreReadAsConsoleConnectArgs) {
    auto r = ConsoleConnectArgs::read_json(JsonInput::parse(R"({"port_path":"/dev/ttyUSB0","baud":115200})"));
    EXPECT_THAT(r, FailsWith("missing field `vendor`"));
    EXPECT_THAT(ConsoleConnectArgs::read_json(JsonInput::parse("[]")),
                FailsWith("invalid type: sequence, expected struct ConsoleConnectArgs"));
}

}  // namespace
}  // namespace corvane::app::console

namespace corvane::app::console {
namespace {

// The agent's commands reach a console through the executor the chat uses.
TEST_F(ConsoleCommandsTest, TheAgentsCommandRunsOnAConsoleUntilItGoesQuiet) {
    plug_cable();
    auto reply = connect((dir / "dev" / "ttyUSB0").string());
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["session_id"];
    TerminalSessionExecutor executor(terminals);
    auto vendor = run(executor.vendor_for(id));
    ASSERT_TRUE(vendor);
    EXPECT_EQ(vendor->tag(), "cisco_ios");

    int peer = cable->open_peer();
    std::jthread device([peer] {
        EXPECT_EQ(testing::read_for(peer, 13), "show version\n");
        ASSERT_EQ(::write(peer, "IOS 15.2\r\nRouter#", 17), 17);
    });
    auto captured = run(executor.run_command(id, "show version", 5s, 300ms));
    device.join();
    ::close(peer);
    ASSERT_TRUE(captured) << captured.error().message();
    EXPECT_EQ(captured->text, "IOS 15.2\r\nRouter#");
    EXPECT_EQ(captured->end, agent::CaptureEnd::quiet);

    EXPECT_THAT(run(executor.run_command(id, "show\tversion", 5s, 300ms)),
                FailsWith("dispatcher error: refusing to send command containing control characters"));
    EXPECT_THAT(run(executor.run_command("nope", "show version", 5s, 300ms)),
                FailsWith("session not found: nope"));
    EXPECT_FALSE(run(executor.vendor_for("nope")).has_value());
}

}  // namespace
}  // namespace corvane::app::console
