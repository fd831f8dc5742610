/*
 * Tests the application's terminals, which are serial consoles and local shells, from the commands
 * that drive them to the agent's view, session logs and exports. The fixture wires one terminal
 * table into the console code, the agent source and the state registry, so a session opened
 * through one is visible to the others. Most tests open a session, send a command by name through
 * the dispatcher and check the reply, the scrollback or a file. Output arrives on other threads,
 * so tests wait for it to show up in the scrollback before they go on. A console's device end is a
 * file descriptor held by the test, which plays the router.
 */
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "age/age.hpp"
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/console/console.hpp"
#include "app/exit_state.hpp"
#include "app/local_shell/local_shell.hpp"
#include "app/session/session_log.hpp"
#include "app/session/terminal_table.hpp"
#include "app/terminal/agent_sessions.hpp"
#include "app/tests/recorded_events.hpp"
#include "console/tests/socat_pair.hpp"
#include "console/tests/sysfs_fixture.hpp"
#include "core/base64.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FailsWith;
using corvane::testing::HasValue;
using corvane::testing::read_file;
using corvane::testing::Succeeds;
using corvane::testing::write_file;
using test_support::Recorded;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The hub with a serial console (a socat pair behind a fake sysfs) and a
// local shell open; no SSH shell.
class TerminalHub : public ::testing::Test {
protected:
    // The same table object goes to the registry, to the console code and to the agent source;
    // separate tables would hide sessions from one another. The null argument means that the agent
    // source has no API sessions to add.
    TerminalHub() {
        // The folder has to exist before open_console can place the cable's device node in it.
        std::filesystem::create_directories(dir / "dev");
        states.manage(std::make_shared<OpenWorkRegistry>());
        states.manage(terminals);
        consoles = console::install(states, runtime, handle, terminals, {{sysfs.root(), dir / "dev"}, 20ms});
        app_state->agent_sessions = make_agent_scrollback_source(terminals, nullptr);
        states.manage(app_state);
        states.manage(std::make_shared<SessionLogState>());
    }

    // One command through the application's command table, as the interface sends it.
    IpcResult call(std::string cmd, Json args = Json::object()) {
        // The responder may run on another thread and holds a reference to this local promise.
        // Waiting in get() keeps the function from returning before the result has been stored.
        std::promise<IpcResult> reply;
        auto got = reply.get_future();
        IpcCall c{std::move(cmd), std::move(args), false,
                  Responder([&reply](IpcResult r) { reply.set_value(std::move(r)); })};
        // A new dispatcher for each call, but over the same registry, handle and runtime, so the
        // effects of one command are there for the next.
        Dispatcher dispatcher(command_table(), {&states, &handle, &runtime});
        EXPECT_TRUE(dispatcher.invoke_handler(std::move(c)));
        return got.get();
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return testing::block_on(runtime.executor(), std::move(op));
    }

    // A console on the fake cable; returns its session id and keeps its label.
    std::string open_console() {
        // The device node is created before the fake sysfs announces it, so a watcher that reacts
        // to the plug finds the node in place. Cable and peer hold a single pair, so this is meant
        // to be called once per test.
        cable.emplace(dir / "dev" / "ttyUSB0", dir / "peer");
        sysfs.plug({"ttyUSB0", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI"});
        // The watcher publishes the plug from its own thread; waiting for it here
        // keeps that thread from waking the runtime while the fixture tears it down.
        EXPECT_TRUE(eventually([&] { return !consoles->hotplug.current().empty(); }));
        console::ConsoleConnectArgs args{};
        args.params.port_path = (dir / "dev" / "ttyUSB0").string();
        args.params.baud = 115200;
        args.params.vendor = core::inventory::Vendor::from_tag("cisco_ios");
        auto reply = run(console::connect_console_cable(handle, consoles, terminals, std::move(args)));
        EXPECT_TRUE(reply.has_value()) << reply.error();
        // The far end of the cable, which the test reads and writes as if it were the router.
        peer = cable->open_peer();
        console_label = (*reply)["label"].get<std::string>();
        return (*reply)["session_id"].get<std::string>();
    }

    // Opens a new shell on each call, with a fixed prompt so that its output does not depend on
    // the environment of whoever runs the test.
    std::string open_shell() {
        localpty::OpenParams p;
        p.program = "/bin/sh";
        p.label = "Shell";
        p.env = {{"PS1", "$ "}};
        auto reply = run(local_shell::open_local_shell(handle, terminals, std::move(p)));
        EXPECT_TRUE(reply.has_value()) << reply.error();
        return (*reply)["session_id"].get<std::string>();
    }

    // A local shell, opened on first use.
    std::string shell_id() {
        // The id stays cached even after the session has been disconnected, so a test that needs
        // several shells has to use open_shell.
        if (m_shell.empty()) m_shell = open_shell();
        return m_shell;
    }

    // The returned pointer shares ownership of the ring, so a test can go on reading it whatever
    // happens to the table entry. An unknown id fails the test and gives null.
    std::shared_ptr<core::ScrollbackRing> ring_of(const std::string& id) {
        auto found = terminals->find(id);
        EXPECT_TRUE(found.has_value()) << id;
        return found ? found->output().scrollback() : nullptr;
    }
    std::shared_ptr<core::ScrollbackRing> console_ring(const std::string& id) { return ring_of(id); }

    // Bytes from the device end of the console cable, waited for until the
    // session's scrollback holds them.
    void device_prints(const std::string& id, const std::string& bytes) {
        // The length is taken before the write, otherwise bytes that arrive quickly would already
        // be counted and the wait would never be satisfied.
        auto ring = console_ring(id);
        const auto before = ring->len_bytes();
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Waits for growth, not for content: with 10 bytes held and 5 written, it returns at 15. A
        // ring that is already at its limit could not grow, so the wait needs room in it. A failed
        // assertion leaves just this helper, not the calling test.
        ASSERT_TRUE(eventually([&] { return ring->len_bytes() >= before + bytes.size(); }));
    }

    template <class Pred>
    static bool eventually(Pred pred, std::chrono::milliseconds limit = 10000ms) {
        // Uses the steady clock, so a change of the system time neither shortens nor stretches the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        // Asked once more after the loop, so a condition that comes true during the last sleep
        // still counts. The predicate runs many times and should not change anything.
        return pred();
    }

    // Runs before the members are destroyed, so the peer is closed while the cable and the runtime
    // still exist. The check skips tests that opened no console.
    ~TerminalHub() override {
        if (peer >= 0) ::close(peer);
    }

    // First member and so the last to be destroyed, since the fake sysfs, the cable and the files
    // of the tests live inside it.
    testing::TempDir dir;
    testing::FakeSysfs sysfs{dir / "sys"};
    std::optional<testing::SocatPair> cable;
    int peer = -1;
    std::string console_label;
    Recorded sink;
    // Built from sink and therefore declared after it.
    AppHandle handle{sink, [](int) {}};
    // Declared before the registry, the table and the console state, so the fixture lets go of
    // those first on the way out.
    rt::Runtime runtime{2};
    StateRegistry states;
    std::shared_ptr<TerminalTable> terminals = std::make_shared<TerminalTable>();
    std::shared_ptr<console::ConsoleState> consoles;
    std::shared_ptr<AppState> app_state = std::make_shared<AppState>();

private:
    std::string m_shell;
};

// An API source stand-in: rows with fixed ids.
struct FixedRows final : agent::ScrollbackSource {
    std::vector<std::string> ids;
    // The two flags are "truncated" and "from an API session"; the second lets a test see which
    // source a snapshot came from.
    std::optional<agent::ScrollbackSnapshot> snapshot(std::string_view id) const override {
        if (std::ranges::find(ids, id) == ids.end()) return std::nullopt;
        return agent::ScrollbackSnapshot{"history of " + std::string(id), false, true};
    }
    // Returns the rows in the order of ids, unsorted, so any ordering in the combined list has to
    // come from the code under test.
    std::vector<agent::SessionMeta> list() const override {
        std::vector<agent::SessionMeta> rows;
        for (const auto& id : ids) {
            agent::SessionMeta row;
            row.session_id = id;
            row.kind = agent::SessionKind::api;
            rows.push_back(std::move(row));
        }
        return rows;
    }
};

std::vector<std::string> ids_of(const std::vector<agent::SessionMeta>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.session_id);
    return out;
}

// ---- commands by session id -------------------------------------------------

Json terminal_input(const std::string& id, std::string_view text) {
    // The text travels as base64 without padding, because terminal input may hold bytes that JSON
    // text cannot carry.
    return {{"sessionId", id}, {"dataB64", core::base64_encode_unpadded(text)}};
}

// A console and a shell are opened first, so the refusal comes from looking up the id and not from
// an empty table. The four commands must give the same text, whichever of them meets the unknown
// id.
TEST_F(TerminalHub, EveryTerminalCommandRefusesAnIdNoTableHolds) {
    open_console();
    shell_id();
    const std::string missing = "no-such-session";
    const std::vector<std::pair<std::string, Json>> cases{
        {"send_input", terminal_input(missing, "x")},
        {"resize_pty", {{"sessionId", missing}, {"cols", 80}, {"rows", 24}}},
        {"clear_scrollback", {{"sessionId", missing}}},
        {"disconnect_session", {{"sessionId", missing}}},
    };
    for (const auto& [cmd, args] : cases)
        EXPECT_THAT(call(cmd, args), FailsWith("session no-such-session not found")) << cmd;
}

TEST_F(TerminalHub, TheTerminalCommandsReachAConsole) {
    const std::string id = open_console();
    ASSERT_THAT(call("send_input", terminal_input(id, "show clock\n")), Succeeds());
    // "show clock" and its line feed are 11 bytes, so the read covers exactly what was sent.
    EXPECT_EQ(testing::read_for(peer, 11), "show clock\n");
    // A serial line has no terminal size: accepted, nothing to do.
    EXPECT_THAT(call("resize_pty", {{"sessionId", id}, {"cols", 132}, {"rows", 43}}), Succeeds());
    // Waits until the bytes are in the scrollback. Without that they could arrive after the clear
    // and make the empty snapshot fail.
    device_prints(id, "12:00:00 UTC\r\nRouter#");
    ASSERT_THAT(call("clear_scrollback", {{"sessionId", id}}), Succeeds());
    EXPECT_EQ(console_ring(id)->snapshot(), "");
    ASSERT_THAT(call("disconnect_session", {{"sessionId", id}}), Succeeds());
    // Disconnecting takes the id out of the table, so later input is refused like input for an
    // unknown session.
    EXPECT_THAT(call("send_input", terminal_input(id, "x")), FailsWith("session " + id + " not found"));
}

TEST_F(TerminalHub, TheTerminalCommandsReachALocalShell) {
    const std::string id = shell_id();
    // Fetched while the session is open, as later lookups by id would fail after the disconnect.
    auto ring = ring_of(id);
    ASSERT_THAT(call("resize_pty", {{"sessionId", id}, {"cols", 101}, {"rows", 33}}), Succeeds());
    ASSERT_THAT(call("send_input", terminal_input(id, "stty size\n")), Succeeds());
    // stty prints rows before columns, so 101 columns and 33 rows come out as "33 101". The echo
    // of the typed command does not contain those digits, so a match is real output and proves
    // that the resize reached the terminal.
    ASSERT_TRUE(eventually([&] { return ring->snapshot().find("33 101") != std::string::npos; }));
    ASSERT_THAT(call("clear_scrollback", {{"sessionId", id}}), Succeeds());
    // Looks for the old text instead of expecting an empty ring, because the shell can print its
    // prompt again after the clear.
    EXPECT_EQ(ring->snapshot().find("33 101"), std::string::npos);
    ASSERT_THAT(call("disconnect_session", {{"sessionId", id}}), Succeeds());
    EXPECT_THAT(call("disconnect_session", {{"sessionId", id}}), FailsWith("session " + id + " not found"));
}

// ---- the agent's view ------------------------------------------------------

TEST_F(TerminalHub, TheAgentSeesConsolesButNeverLocalShells) {
    // The table is still empty here, so this covers a list without rows and a snapshot of an
    // unknown id before any session is opened.
    const auto& agent = *app_state->agent_sessions;
    EXPECT_TRUE(agent.list().empty());
    EXPECT_EQ(agent.snapshot("no-such-id"), std::nullopt);

    const std::string shell = open_shell();
    const std::string id = open_console();
    // The byte 0xFF cannot occur in valid UTF-8. It gets into the scrollback as it is and has to
    // be dealt with when the agent reads the text.
    device_prints(id, "core-sw1#show ver\r\nbad \xFF byte\r\n");

    const auto rows = agent.list();
    // Two sessions are open and one row is expected: the shell has to be left out of the list as
    // well as out of the snapshots.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_id, id);
    EXPECT_EQ(rows[0].device, console_label);
    EXPECT_EQ(rows[0].vendor.tag(), "cisco_ios");
    EXPECT_EQ(rows[0].kind, agent::SessionKind::console);
    EXPECT_THAT(rows[0].opened_at, MatchesRegex(R"(20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9:.]+Z)"));
    // Counts the raw bytes in the ring. The snapshot text can be longer, as one invalid byte turns
    // into three there.
    EXPECT_EQ(rows[0].scrollback_bytes, console_ring(id)->len_bytes());
    EXPECT_EQ(rows[0].alias, std::nullopt);
    EXPECT_EQ(rows[0].commands_run, std::nullopt);
    EXPECT_TRUE(rows[0].endpoints.empty());

    auto snap = agent.snapshot(id);
    ASSERT_TRUE(snap.has_value());
    // The invalid byte has become EF BF BD, the UTF-8 form of the replacement character U+FFFD,
    // and the text around it is unchanged.
    EXPECT_THAT(snap->text, HasSubstr("core-sw1#show ver\r\nbad \xEF\xBF\xBD byte\r\n"));
    EXPECT_FALSE(snap->truncated);
    EXPECT_FALSE(snap->from_api_session);

    // The local shell exists and has output, but the agent cannot reach it.
    EXPECT_EQ(agent.snapshot(shell), std::nullopt);
}

TEST_F(TerminalHub, ARingAtItsByteLimitReadsAsTruncated) {
    const std::string id = open_console();
    auto ring = console_ring(id);
    // The test pushes into the ring directly, not through the cable. Clearing it first makes the
    // length exactly what is pushed.
    ring->clear();
    // Exactly the limit, nothing dropped yet, and no line feed to hit the line limit.
    ring->push(std::string(ring->max_bytes(), 'x'));
    auto snap = app_state->agent_sessions->snapshot(id);
    ASSERT_TRUE(snap.has_value());
    EXPECT_TRUE(snap->truncated);
    ring->clear();
    // One byte below the limit has to read as complete, which places the boundary exactly at
    // max_bytes.
    ring->push(std::string(ring->max_bytes() - 1, 'x'));
    EXPECT_FALSE(app_state->agent_sessions->snapshot(id)->truncated);
}

TEST_F(TerminalHub, RowsOfAllKindsAreInterleavedByIdBytes) {
    const std::string id = open_console();
    FixedRows api;
    // One id before the console's (UUIDs start with a hex digit), one after,
    // and one that only a byte-wise comparison puts after "z".
    api.ids = {"zz-after", "0-before", "\xC3\xA9-non-ascii"};
    auto shared_api = std::make_shared<FixedRows>(api);
    AgentSessionSource unified(terminals, shared_api);
    // The expected order follows unsigned byte values. "0-before" precedes even a UUID that starts
    // with 0, since '-' is 0x2D and the hex digits start at 0x30. The last id starts with 0xC3,
    // which is above 'z' at 0x7A; compared as signed characters it would be negative and come
    // first.
    EXPECT_THAT(ids_of(unified.list()), ElementsAre("0-before", id, "zz-after", "\xC3\xA9-non-ascii"));
    EXPECT_EQ(unified.snapshot("zz-after")->text, "history of zz-after");
    EXPECT_TRUE(unified.snapshot("zz-after")->from_api_session);
}

// A console on a pseudo-terminal of the test's own, labelled with its path.
struct PtyConsole {
    // The test keeps this end open for as long as the console exists, in place of a connected
    // device.
    int master = -1;
    // The path of the other end, which the console opens for itself.
    std::string path;
};

// The list must hold exactly the fifty consoles in every round, while lookups, listings and
// short-lived shells go on at the same time. A lost row, a shell that slips in or a blocked table
// would each make it fail.
TEST_F(TerminalHub, FiftyOpenSessionsAreListedToTheAgentWhileOtherTasksUseTheTable) {
    std::vector<PtyConsole> ptys(50);
    std::set<std::string> ids;
    for (auto& pty : ptys) {
        // openpty insists on handing out this descriptor, but the test has no use for it beyond
        // learning the path, so it is closed again right away.
        int slave = -1;
        ASSERT_EQ(::openpty(&pty.master, &slave, nullptr, nullptr, nullptr), 0);
        // ptsname returns a buffer that its next call may overwrite, so the path is copied into a
        // string before the loop goes on.
        pty.path = ::ptsname(pty.master);
        ::close(slave);
        console::ConsoleConnectArgs args{};
        args.params.port_path = pty.path;
        args.params.baud = 9600;
        args.params.vendor = core::inventory::Vendor::from_tag("cisco_ios");
        auto reply = run(console::connect_console_cable(handle, consoles, terminals, std::move(args)));
        ASSERT_TRUE(reply.has_value()) << reply.error();
        ids.insert((*reply)["session_id"].get<std::string>());
    }

    // Other tasks hold the table over and over: lookups and listings on both
    // runtime threads, and a local shell that comes and goes.
    std::atomic<bool> stop{false};
    // Captures nothing and takes its data as parameters, which live in the coroutine's frame. The
    // stop flag is passed by pointer and belongs to the test, so both tasks have to be joined
    // before the test returns.
    auto busy = [](std::shared_ptr<TerminalTable> table, std::vector<std::string> known,
                   std::atomic<bool>* halt) -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        while (!halt->load()) {
            for (const auto& id : known) (void)table->find_for_agent(id);
            (void)table->list();
            // Gives the thread back after each pass. Two loops that never yielded would occupy
            // both runtime threads, and the listing that runs on the runtime below would not get a
            // turn.
            co_await asio::post(executor, asio::use_awaitable);
        }
    };
    const std::vector<std::string> id_list(ids.begin(), ids.end());
    auto first = rt::spawn(runtime.executor(), busy(terminals, id_list, &stop));
    auto second = rt::spawn(runtime.executor(), busy(terminals, id_list, &stop));
    // Uses open_shell and not shell_id, whose cached id would already be disconnected on the
    // second pass.
    std::jthread shells([&] {
        while (!stop.load()) {
            const std::string shell = open_shell();
            EXPECT_THAT(call("disconnect_session", {{"sessionId", shell}}), Succeeds());
        }
    });

    // Collected into a set, so the comparison with ids does not depend on the order of the rows.
    const auto listed = [&] {
        std::set<std::string> got;
        for (const auto& row : app_state->agent_sessions->list()) got.insert(row.session_id);
        return got;
    };
    for (int round = 0; round < 100; ++round) {
        // From this thread, and from a runtime thread as the agent's tools run.
        ASSERT_EQ(listed(), ids) << "round " << round;
        // The lambda captures by reference and is a temporary. It lives until the end of the full
        // expression, and run() blocks inside that expression until the coroutine is done.
        auto on_runtime = run([&]() -> asio::awaitable<std::set<std::string>> { co_return listed(); }());
        ASSERT_EQ(on_runtime, ids) << "round " << round;
        ASSERT_TRUE(app_state->agent_sessions->snapshot(*ids.begin()).has_value());
    }
    // Set before the joins, as the three loops look at this flag and not at the thread's own stop
    // token.
    stop = true;
    shells.join();
    (void)run(first.join());
    (void)run(second.join());
    // The sessions are disconnected before the test closes its ends of the terminals, so none of
    // them sees its device vanish while still open.
    for (const auto& id : ids) EXPECT_THAT(call("disconnect_session", {{"sessionId", id}}), Succeeds());
    for (auto& pty : ptys) ::close(pty.master);
}

// ---- session logs ------------------------------------------------------------

// A token the standard filter recognises.
constexpr std::string_view log_canary = "password: Canary-Pass-7f3a9c";

// A failed stat gives the word "missing", which shows up plainly in a failed comparison. The mask
// drops the file type bits, so a regular file with mode 0600 reads as "600".
std::string mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "missing";
    return fmt::format("{:o}", st.st_mode & 0777);
}

// Without a value for stamped the member is left out altogether, so that the command's own default
// is tested.
Json log_args(const std::string& id, const std::filesystem::path& to, std::optional<bool> stamped = {}) {
    Json args = {{"session_id", id}, {"destination", to.string()}};
    if (stamped) args["timestamped"] = *stamped;
    return {{"args", args}};
}

// Follows one log from start to stop: content that was there before, lines and a secret split
// across chunks, a last line without an end, then a second log without stamps.
TEST_F(TerminalHub, AConsoleLogIsStampedRedactedAppendedAndFlushedOnStop) {
    const std::string id = open_console();
    const auto log = dir / "console.log";
    write_file(log, "earlier log\n");
    ASSERT_THAT(call("start_session_log", log_args(id, log)),
                HasValue(Json{{"session_id", id}, {"path", log.string()}}));
    EXPECT_THAT(call("list_session_logs"),
                HasValue(Json::array({{{"session_id", id}, {"path", log.string()}}})));

    // A line cut across chunks gets one stamp; the secret is cut too.
    device_prints(id, "ab");
    // The first 12 characters of the canary are "password: Ca", so the secret is cut two
    // characters in. Neither chunk holds it whole, which means the log has to put the line
    // together before redacting it.
    device_prints(id, "c\r\n" + std::string(log_canary.substr(0, 12)));
    device_prints(id, std::string(log_canary.substr(12)) + "\nprompt#");
    ASSERT_THAT(call("stop_session_log", {{"sessionId", id}}), HasValue(Json(nullptr)));

    // Stopping wrote out the unfinished line; the earlier content is kept.
    const std::string text = read_file(log);
    // The dot after "abc" stands for the carriage return that the device sent. The unfinished
    // "prompt#" is expected without a stamp and with a line feed after it.
    EXPECT_THAT(text, MatchesRegex(R"(earlier log
\[[-0-9T:.]+Z\] abc.
\[[-0-9T:.]+Z\] password: \[REDACTED:[a-z0-9-]+\]
prompt#
)"));
    EXPECT_THAT(text, Not(HasSubstr("Canary-Pass")));
    EXPECT_THAT(call("list_session_logs"), HasValue(Json::array()));
    // Stopping is quiet, and stopping again changes nothing.
    EXPECT_TRUE(sink.named("session-log:").empty());
    // The same null reply as the first time: stopping a log that no longer runs is not an error.
    EXPECT_THAT(call("stop_session_log", {{"sessionId", id}}), HasValue(Json(nullptr)));

    // Output after the stop is not logged; a new log of the session may start.
    device_prints(id, "after stop\n");
    // The bytes have reached the scrollback by now, so their absence from the file means that the
    // log really let go of the session.
    EXPECT_THAT(read_file(log), Not(HasSubstr("after stop")));
    ASSERT_THAT(call("start_session_log", log_args(id, dir / "plain.log", false)), Succeeds());
    device_prints(id, "x\r\ny");
    ASSERT_THAT(call("stop_session_log", {{"sessionId", id}}), Succeeds());
    // With stamps turned off the file holds the bytes as received, carriage return included, and
    // nothing is added after the unfinished "y".
    EXPECT_EQ(read_file(dir / "plain.log"), "x\r\ny");
    // A log the hub creates is its owner's alone.
    EXPECT_EQ(mode_of(dir / "plain.log"), "600");
}

TEST_F(TerminalHub, LogRefusals) {
    const std::string id = open_console();
    ASSERT_THAT(call("start_session_log", log_args(id, dir / "first.log")), Succeeds());
    // The link points at a file that exists and could be opened, so the refusal is about the link
    // and not about its target.
    ASSERT_EQ(::symlink((dir / "first.log").c_str(), (dir / "link.log").c_str()), 0);
    struct Case {
        std::string session;
        std::filesystem::path to;
        std::string error;
    };
    // The path cases use the shell because the console is already being logged, and that error
    // would hide the one about the path. Both calls of shell_id give the same session, which is
    // still free to be logged since each attempt fails.
    const std::vector<Case> cases{
        {id, dir / "second.log", "session " + id + " is already being logged"},
        {"no-such-session", dir / "x.log", "session no-such-session not found"},
        {shell_id(), dir / "missing" / "x.log", "cannot open log file: No such file or directory"},
        {shell_id(), dir / "link.log", "cannot open log file: the path is a symbolic link"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(call("start_session_log", log_args(c.session, c.to)), FailsWith(c.error)) << c.to;
    // The first log runs on; nothing else was registered.
    EXPECT_THAT(call("list_session_logs"),
                HasValue(Json::array({{{"session_id", id}, {"path", (dir / "first.log").string()}}})));
    // Arguments that cannot be read are refused with the name of the missing field.
    EXPECT_THAT(call("start_session_log", {{"args", {{"session_id", id}}}}),
                FailsWith(HasSubstr("missing field `destination`")));
}

// A log that ends because its session ends is announced with an event, while one stopped by
// command is not. The interface would otherwise have no way to learn that the log is over.
TEST_F(TerminalHub, ALogEndsWithItsSessionAndSaysSo) {
    const std::string id = shell_id();
    const auto log = dir / "shell.log";
    ASSERT_THAT(call("start_session_log", log_args(id, log)), Succeeds());
    // The empty quotes keep the echoed command from containing "logged". The shell drops them when
    // it runs the line, so "logged" shows up in its output alone.
    ASSERT_THAT(
        call("send_input", {{"sessionId", id}, {"dataB64", core::base64_encode_unpadded("echo l''ogged\n")}}),
        Succeeds());
    // Read while the log is still running, so a finished line has to reach the file without
    // waiting for a stop.
    ASSERT_TRUE(eventually([&] { return read_file(log).find("logged\r\n") != std::string::npos; }));
    ASSERT_THAT(call("disconnect_session", {{"sessionId", id}}), Succeeds());
    // Once the session is released its output ends, and with it the log.
    ASSERT_TRUE(eventually([&] { return !sink.named("session-log:changed").empty(); }));
    // The payload is the bare session id, not an object.
    EXPECT_EQ(sink.named("session-log:changed")[0].second, Json(id));
    EXPECT_THAT(call("list_session_logs"), HasValue(Json::array()));
}

// ---- export ------------------------------------------------------------------

Json export_args(const std::string& id, const std::filesystem::path& to, Json encryption = nullptr) {
    // A null encryption leaves the member out, which is a different input from an explicit kind of
    // "none".
    Json args = {{"session_id", id}, {"destination", to.string()}};
    if (!encryption.is_null()) args["encryption"] = encryption;
    return {{"args", args}};
}

TEST_F(TerminalHub, ExportsArePlainOrAgeAndRedactedEitherWay) {
    const std::string id = open_console();
    // Drops whatever the console has printed so far, so the export holds just the lines below.
    console_ring(id)->clear();
    device_prints(id, "R1#show run\r\n" + std::string(log_canary) + "\r\nbad \xFF\r\n");

    // The folder does not exist yet, so the export has to create it.
    const auto plain = dir / "new-folder" / "plain.txt";
    auto wrote = call("export_session", export_args(id, plain));
    ASSERT_THAT(wrote, Succeeds());
    const std::string text = read_file(plain);
    // The size is that of the redacted text, as found in the file. The extra parentheses are
    // needed because braces do not keep the preprocessor from splitting macro arguments at commas.
    EXPECT_EQ(*wrote, (Json{{"bytes_written", text.size()}, {"path", plain.string()}}));
    EXPECT_THAT(text, HasSubstr("R1#show run\r\npassword: [REDACTED:"));
    EXPECT_THAT(text, HasSubstr("bad \xEF\xBF\xBD\r\n"));
    EXPECT_THAT(text, Not(HasSubstr("Canary-Pass")));
    EXPECT_EQ(mode_of(plain), "600");

    const auto sealed = dir / "sealed.age";
    auto encrypted = call("export_session",
                          export_args(id, sealed, {{"kind", "age_passphrase"}, {"passphrase", "tr0ub4dor"}}));
    ASSERT_THAT(encrypted, Succeeds());
    const std::string file = read_file(sealed);
    // Here the count is the size of the encrypted file, not of the text inside it.
    EXPECT_EQ((*encrypted)["bytes_written"], file.size());
    // Decrypting gives exactly the text of the plain export, so redaction has to happen before
    // encryption and must not depend on the chosen kind.
    EXPECT_THAT(age::decrypt_with_passphrase(file, core::SecretString("tr0ub4dor")), HasValue(text));
    EXPECT_EQ(mode_of(sealed), "600");

    // A local shell exports too; an explicit "none" is plain.
    const std::string shell = shell_id();
    EXPECT_THAT(call("export_session", export_args(shell, dir / "shell.txt", {{"kind", "none"}})),
                Succeeds());
}

// The failures come from different stages: the session lookup, the arguments, the encryption and
// the destination. Whichever it is, the file that was there must keep its content and no temporary
// file may stay behind.
TEST_F(TerminalHub, AFailedExportLeavesTheOldFile) {
    const std::string id = open_console();
    const auto target = dir / "keep.txt";
    // Written before the failing exports, so there is something for them to damage.
    write_file(target, "old content");
    struct Case {
        Json args;
        std::string error;
    };
    // The last case names the root directory, which has no parent to write into; the others aim at
    // the existing file.
    const std::vector<Case> cases{
        {export_args("no-such-session", target), "session no-such-session not found"},
        {export_args(id, target, {{"kind", "age_passphrase"}, {"passphrase", ""}}),
         "age encryption failed: the passphrase is empty"},
        {export_args(id, target, {{"kind", "rot13"}}),
         "unknown variant `rot13`, expected `none` or `age_passphrase`"},
        {export_args(id, target, {{"kind", "age_passphrase"}}), "missing field `passphrase`"},
        {export_args(id, "/"), "write failed: destination has no parent directory"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(call("export_session", c.args), FailsWith(HasSubstr(c.error))) << c.args.dump();
    EXPECT_EQ(read_file(target), "old content");
    std::vector<std::string> left;
    // Lists the folder that holds the target, without going into subfolders, to look for leftovers
    // whose names start with ".tmp".
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
    EXPECT_THAT(left, ::testing::Each(Not(::testing::StartsWith(".tmp"))));
}

}  // namespace
}  // namespace corvane::app
