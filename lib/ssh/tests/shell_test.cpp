/*
 * Runs shell sessions and subsystem streams against real sshd processes, after smaller tests of
 * message dispatch, paging commands and the timing of the prompt wait. A fixture test connects,
 * opens a shell on the connection, types into it and polls the scrollback until the answer shows,
 * while the coroutines run on the fixture's runtime and the test thread blocks in block_on. One
 * key and one sshd serve the whole suite; tests that need other server options start an sshd of
 * their own and authorize the same key. The terminal echoes what is typed, so several commands are
 * spelled in a way that the awaited text can only come from their output.
 */
#include "ssh/shell.hpp"

#include <chrono>
#include <functional>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/backends/keyring.hpp"
#include "auth/backends/op.hpp"
#include "auth/backends/ssh_agent.hpp"
#include "rt/rt.hpp"
#include "ssh/tests/support.hpp"
#include "testing/block_on.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::ssh::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::error_kind;
using test::error_text;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using OutputSender = rt::Broadcast<Chunk>::Sender;

// Each call makes a new shared buffer, so comparing two chunks compares pointers, not text. The
// dispatch test relies on this to show that the bytes are handed on without a copy.
Chunk chunk(std::string_view text) {
    return std::make_shared<const std::string>(text);
}

TEST(Dispatch, OutputOfBothStreamsIsDataAndOnlyTheEndStopsTheReader) {
    auto out = chunk("out");
    auto err = chunk("err");
    EXPECT_EQ(std::get<outcome::Data>(dispatch(message::Data{out})).bytes, out);  // the same buffer
    EXPECT_EQ(std::get<outcome::Data>(dispatch(message::ExtendedData{err, 1})).bytes, err);
    EXPECT_TRUE(std::holds_alternative<outcome::Closed>(dispatch(message::Eof{})));
    EXPECT_TRUE(std::holds_alternative<outcome::Closed>(dispatch(message::Close{})));
    EXPECT_EQ(std::get<outcome::ExitStatus>(dispatch(message::ExitStatus{3})).code, 3u);
    // An exit signal carries no code and does not stop the reader either; the end comes from Eof
    // or Close alone.
    const ChannelMessage ignored[] = {message::ExitSignal{"TERM", false, ""}, message::WindowAdjust{4096},
                                      message::Success{}, message::Failure{}, message::Request{"keepalive"}};
    for (const auto& m : ignored) EXPECT_TRUE(std::holds_alternative<outcome::Ignored>(dispatch(m)));
}

// The command carries its own newline because it is typed into the shell as it stands. No command
// is nullopt, not an empty string, and that also holds for a default vendor and for one made from
// a tag.
TEST(Paging, OnlyPagedVendorsHaveACommand) {
    using Kind = Vendor::Kind;
    EXPECT_EQ(paging_command(Vendor(Kind::junos)), "set cli screen-length 0\n");
    for (auto k : {Kind::cisco_ios, Kind::cisco_ios_xe, Kind::cisco_ios_xr, Kind::nxos, Kind::arista_eos})
        EXPECT_EQ(paging_command(Vendor(k)), "terminal length 0\n");
    EXPECT_EQ(paging_command(Vendor(Kind::pan_os)), "set cli pager off\n");
    for (auto v : {Vendor(Kind::unifi), Vendor(Kind::linux), Vendor(Kind::local_shell), Vendor(),
                   Vendor::from_tag("fortios")})
        EXPECT_EQ(paging_command(v), std::nullopt) << v.tag();
}

// await_cli_ready against output fed by a test: how long it waits decides
// when the paging command goes out.
struct PromptWaitCase {
    // Printed with a failed check, since the cases share the same assertions.
    const char* name;
    // Plays the remote side. The output stays open for as long as this coroutine runs, so a feed
    // that returns early also ends the output.
    std::function<asio::awaitable<void>(OutputSender&)> feed;
    // The allowed time is half open: `at_least` itself passes, `below` itself fails.
    Clock::duration at_least;
    Clock::duration below;
};

// The sender is taken by value so that it lives in this coroutine's frame and goes away when the
// feed returns, which is what ends the output. `c` is only a pointer: the case must outlive the
// task.
asio::awaitable<void> feed_output(OutputSender tx, const PromptWaitCase* c) {
    co_await c->feed(tx);
}

// Starts the feed beside the wait and measures the wait alone. The clock starts before the feed is
// spawned, so the result can come out slightly longer than the wait but not shorter.
asio::awaitable<Clock::duration> time_prompt_wait(OutputSender tx, OutputReceiver rx,
                                                  const PromptWaitCase* c) {
    const auto start = Clock::now();
    auto feeder = rt::spawn(co_await asio::this_coro::executor, feed_output(std::move(tx), c));
    co_await await_cli_ready(rx);
    // Most feeds still have seconds to sleep when the wait is over; aborting them leaves no feeder
    // running behind a finished case.
    feeder.abort();
    co_return Clock::now() - start;
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Expected times: a prompt followed by silence ends the wait after 400 ms or more but under 1.5 s,
// the end of output ends it under 300 ms, and everything else runs into the cap at 5 s.
TEST(Paging, ThePromptWaitEndsOnAQuietPromptOnTheEndOfOutputOrAtTheCap) {
    rt::Runtime runtime(4, 2);
    const std::vector<PromptWaitCase> cases = {
        {"a prompt, then quiet",
         [](OutputSender& tx) -> asio::awaitable<void> {
             tx.send(chunk("banner\r\n"));
             tx.send(chunk("router# "));
             // Seven seconds is more than the 6 s upper bound of the slowest cases, so the sender
             // is still alive when the wait ends. A shorter sleep would close the output and end
             // the wait for the wrong reason.
             co_await sleep_for(7s);
         },
         400ms, 1500ms},
        {"output that ends", [](OutputSender&) -> asio::awaitable<void> { co_return; }, 0ms, 300ms},
        {"a prompt that keeps streaming",
         [](OutputSender& tx) -> asio::awaitable<void> {
             // 70 sends 100 ms apart last about 7 s, again past the cap. The gaps stay well under
             // the 400 ms of quiet that the first case needs, so the prompt never counts as quiet.
             for (int i = 0; i < 70; ++i) {
                 tx.send(chunk("router#"));
                 co_await sleep_for(100ms);
             }
         },
         5s, 6s},
        {"quiet, but no prompt",
         [](OutputSender& tx) -> asio::awaitable<void> {
             // Silence alone is not enough: this text does not end like a prompt, so the wait goes
             // on to the cap.
             tx.send(chunk("Password:"));
             co_await sleep_for(7s);
         },
         5s, 6s},
        {"a prompt buried under later output",
         [](OutputSender& tx) -> asio::awaitable<void> {
             tx.send(chunk("router#"));
             // With the prompt that makes 301 chunks sent without a pause, more than the 256 the
             // channel is created with. The prompt is no longer the last thing shown, so it must
             // not end the wait.
             for (int i = 0; i < 300; ++i) tx.send(chunk("x"));
             co_await sleep_for(7s);
         },
         5s, 6s},
    };
    // All waits are spawned before the first is joined, so the test takes about as long as its
    // slowest case rather than the sum of them.
    std::vector<rt::Task<Clock::duration>> waits;
    for (const auto& c : cases) {
        auto [tx, rx] = rt::Broadcast<Chunk>::channel(256);
        // The task keeps a pointer into `cases`. That holds because the vector is const and
        // outlives the joins below.
        waits.push_back(rt::spawn(runtime.executor(), time_prompt_wait(std::move(tx), std::move(rx), &c)));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto took = testing::block_on(runtime.executor(), waits[i].join());
        ASSERT_TRUE(took.has_value()) << cases[i].name;
        EXPECT_GE(*took, cases[i].at_least) << cases[i].name;
        EXPECT_LT(*took, cases[i].below) << cases[i].name;
    }
}

// One sshd for the suite; root logs in with a key. Its shell is a plain
// /bin/sh: this machine's login profile takes seconds, longer than the paging
// task waits for a prompt. (The forced command serves subsystems too, so the
// subsystem tests start an sshd of their own.)
class ShellTest : public ::testing::Test {
protected:
    // The key has to exist before it can be authorized, and the directory before the key. Tests
    // that start their own sshd reuse this key file, so it must stay in place until the suite
    // ends.
    static void SetUpTestSuite() {
        keys = new corvane::testing::TempDir();
        sshd = new test_peers::Sshd(test_peers::Sshd::Options{.config = {"ForceCommand exec /bin/sh -i"}});
        test_peers::make_key(*keys / "id", "ed25519");
        sshd->authorize(*keys / "id");
    }
    static void TearDownTestSuite() {
        delete sshd;
        delete keys;
    }

    // The keyring and the agent are marked as unavailable, so logins rest on the key file and not
    // on what this machine has stored. Each test gets its own known hosts file in `dir`, hence
    // every first connection asks about the host key.
    ShellTest() {
        registry = auth::SecretRegistry::create(
            std::make_shared<auth::KeyringBackend>(auth::BackendAvailability::needs_install("not used")),
            std::make_shared<auth::OpBackend>(std::nullopt),
            std::make_shared<auth::SshAgentBackend>(auth::BackendAvailability::needs_install("not used")));
        store = *testing::block_on(runtime.executor(), HostKeyStore::open(dir / "known_hosts.toml"));
    }

    // Returns null after recording a failure, so callers check the pointer with ASSERT_TRUE before
    // they use it.
    std::shared_ptr<Connection> connect(std::uint16_t port, bool forward_agent = false) {
        auto [tofu_tx, tofu_rx] = rt::Mpsc<HostKeyConfirmRequest>::channel(1);
        // Nobody reads `kbi_rx`, but the name keeps the receiver alive until the function returns.
        // The login is by key and should prompt for nothing.
        auto [kbi_tx, kbi_rx] = rt::Mpsc<KbiPromptRequest>::channel(1);
        // Says yes to each host key question. It has to run before the connect starts, because the
        // test thread is blocked by then and cannot answer. The receiver is a parameter, not a
        // capture, so it moves into the coroutine's frame and survives the temporary lambda.
        auto trust = rt::spawn(runtime.executor(),
                               [](rt::Mpsc<HostKeyConfirmRequest>::Receiver rx) -> asio::awaitable<void> {
                                   while (auto r = co_await rx.recv()) (void)r->reply.send(true);
                               }(std::move(tofu_rx)));
        // The fields are filled by position, so a new or moved field in ConnectParams has to be
        // matched here; neighbours such as the two flags would swap without a compile error.
        ConnectParams params{"127.0.0.1",
                             "root",
                             core::inventory::secret::SshKey(*keys / "id"),
                             registry,
                             store,
                             std::move(tofu_tx),
                             std::move(kbi_tx),
                             nullptr,
                             port,
                             false,
                             forward_agent,
                             std::nullopt,
                             Keepalive{}};
        auto c = testing::block_on(runtime.executor(), Connection::connect(std::move(params)));
        trust.abort();
        EXPECT_TRUE(c.has_value()) << error_text(c);
        return c ? *c : nullptr;
    }

    // Opens at 80 columns by 24 rows, the size the resize test starts from. Blocking here also
    // keeps the local `options` alive until the open is complete.
    std::expected<std::shared_ptr<Session>, SshError> open(const std::shared_ptr<Connection>& c,
                                                           Vendor vendor = Vendor(Vendor::Kind::linux)) {
        const ShellOptions options;
        return testing::block_on(runtime.executor(),
                                 Session::open(c, "xterm-256color", 80, 24, vendor, options));
    }

    // Adds no newline: a command runs only if the text ends in one. A failed assertion leaves this
    // helper but not the calling test.
    void type(Session& s, std::string_view text) {
        auto sent = testing::block_on(runtime.executor(), s.send_input(std::string(text)));
        ASSERT_TRUE(sent.has_value()) << error_text(sent);
    }

    // Waits up to 30 s (sshd here can take many seconds to start a shell) for
    // the scrollback to satisfy `done`.
    static bool scrollback_shows(const Session& s, const std::function<bool(const std::string&)>& done) {
        // Takes a fresh snapshot every 20 ms and tests the whole of it, so text that arrived in
        // several pieces is still found.
        for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(20ms))
            if (done(s.output().scrollback()->snapshot())) return true;
        return false;
    }
    static bool scrollback_has(const Session& s, std::string_view text) {
        return scrollback_shows(s,
                                [&](const std::string& all) { return all.find(text) != std::string::npos; });
    }

    static inline corvane::testing::TempDir* keys = nullptr;
    static inline test_peers::Sshd* sshd = nullptr;

    // Declared first and therefore destroyed last, after the store and the registry that are used
    // on it.
    rt::Runtime runtime{4, 4};
    corvane::testing::TempDir dir;
    std::shared_ptr<auth::SecretRegistry> registry;
    std::shared_ptr<HostKeyStore> store;
};

TEST_F(ShellTest, InputReachesTheShellAndItsAnswerReachesScrollbackAndListeners) {
    auto c = connect(sshd->port());
    ASSERT_TRUE(c);
    auto s = open(c);
    ASSERT_TRUE(s.has_value()) << error_text(s);
    auto& session = **s;
    EXPECT_EQ(session.meta().host, "127.0.0.1");
    EXPECT_EQ(session.meta().port, sshd->port());
    EXPECT_EQ(session.meta().username, "root");
    EXPECT_EQ(session.meta().term, "xterm-256color");

    // The shell does the sum, so \"first-21\" is in the answer but not in the echo of the typed
    // line, which still reads `$((20+1))`.
    type(session, "echo first-$((20+1))\n");
    ASSERT_TRUE(scrollback_has(session, "first-21"));
    // A listener that joins now sees only what follows; the ring keeps the rest.
    auto listener = session.output().subscribe();
    type(session, "echo second-$((40+2)); echo $TERM\n");
    ASSERT_TRUE(scrollback_has(session, "second-42\r\nxterm-256color"));
    std::string heard;
    // A chunk may hold any part of the answer, so the pieces are joined until the text is
    // complete.
    while (heard.find("second-42") == std::string::npos) {
        auto next = testing::block_on(runtime.executor(), listener.recv());
        ASSERT_TRUE(next.has_value());
        heard += **next;
    }
    EXPECT_THAT(heard, Not(HasSubstr("first-21")));
    EXPECT_FALSE(session.output().is_closed());
}

TEST_F(ShellTest, TheFirstOutputReceiverHasTheOutputFromTheFirstByte) {
    auto c = connect(sshd->port());
    ASSERT_TRUE(c);
    auto s = open(c);
    ASSERT_TRUE(s.has_value()) << error_text(s);
    auto& session = **s;
    // The shell's prompt comes by itself, before anybody took a receiver.
    ASSERT_TRUE(scrollback_has(session, "# "));
    // The prompt is already in the scrollback here, so a plain subscription would miss it; this
    // one has to replay it.
    auto first = session.output().subscribe_from_start();
    auto next = testing::block_on(runtime.executor(), first.recv());
    ASSERT_TRUE(next.has_value());
    EXPECT_THAT(**next, HasSubstr("# "));
    // Given once: a later call is a plain subscription, with nothing of the past.
    EXPECT_FALSE(session.output().subscribe_from_start().try_recv().has_value());
}

TEST_F(ShellTest, TheTerminalTakesTheNewSizeAfterAResize) {
    auto c = connect(sshd->port());
    ASSERT_TRUE(c);
    auto s = open(c);
    ASSERT_TRUE(s.has_value()) << error_text(s);
    type(**s, "stty size\n");
    // stty prints rows before columns, while `resize` takes columns first: resize(120, 40) must
    // show as \"40 120\".
    ASSERT_TRUE(scrollback_has(**s, "24 80\r\n")) << (*s)->output().scrollback()->snapshot();
    ASSERT_TRUE(testing::block_on(runtime.executor(), (*s)->resize(120, 40)).has_value());
    type(**s, "stty size\n");
    EXPECT_TRUE(scrollback_has(**s, "40 120\r\n"));
}

TEST_F(ShellTest, ExitClosesTheSessionAfterAllOfItsOutput) {
    auto c = connect(sshd->port());
    ASSERT_TRUE(c);
    auto s = open(c);
    ASSERT_TRUE(s.has_value()) << error_text(s);
    auto& session = **s;
    // The output and the end come in one burst: nothing may be cut at the end.
    type(session, "stty -echo; seq 1 20000; exit 3\n");
    testing::block_on(runtime.executor(), session.output().wait_closed());
    EXPECT_TRUE(session.output().is_closed());
    std::string expected;
    // The terminal turns each newline into \"\\r\\n\", so the 20000 numbers come to 88894 digits
    // plus 40000 line end bytes, 128894 in all. They are searched for as one piece, because the
    // prompt and the echoed command come before them.
    for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\r\n";
    const std::string all = session.output().scrollback()->snapshot();
    EXPECT_NE(all.find(expected), std::string::npos) << all.substr(all.size() > 200 ? all.size() - 200 : 0);
    // The writer outlives the channel until it is told to stop; input then fails at the sender.
    testing::block_on(runtime.executor(), session.close());
    const auto sent = testing::block_on(runtime.executor(), session.send_input(std::string("x")));
    EXPECT_EQ(error_text(sent), "ssh error: session is closed");
    EXPECT_EQ(error_kind(sent), SshError::Kind::session_closed);
    const auto resized = testing::block_on(runtime.executor(), session.resize(1, 1));
    EXPECT_EQ(error_text(resized), "ssh error: session is closed");
    EXPECT_EQ(error_kind(resized), SshError::Kind::session_closed);
    // The connection serves new shells afterwards.
    auto again = open(c);
    EXPECT_TRUE(again.has_value()) << error_text(again);
}

TEST_F(ShellTest, DroppingTheSessionEndsItsTasksAndTheRemoteShell) {
    auto c = connect(sshd->port());
    ASSERT_TRUE(c);
    auto s = open(c);
    ASSERT_TRUE(s.has_value()) << error_text(s);
    // The forced command uses exec, so `$$` is the process id of the session's own shell, which
    // can be looked up in /proc.
    type(**s, "echo $$ > /tmp/corvane-shell-test-pid\n");
    ASSERT_TRUE(scrollback_has(**s, "# "));
    std::string pid;
    // The prompt awaited above may be the one from before the command ran, so the file may not be
    // there yet; until it is, cat gives empty output.
    for (auto until = Clock::now() + 10s; pid.empty() && Clock::now() < until;
         std::this_thread::sleep_for(20ms))
        pid = test_peers::run({"cat", "/tmp/corvane-shell-test-pid"}).out;
    ASSERT_FALSE(pid.empty());
    pid.erase(pid.find_last_not_of("\n") + 1);
    // Removed at once, so that a later run cannot pick up this process id.
    fs::remove("/tmp/corvane-shell-test-pid");
    ASSERT_TRUE(fs::exists("/proc/" + pid));
    // Taken before the reset, since the session cannot be asked for it afterwards. The receiver
    // outlives the session and still tells of the close.
    auto closed = (*s)->output().closed();
    s->reset();
    testing::block_on(runtime.executor(), [](rt::Watch<bool>::Receiver rx) -> asio::awaitable<void> {
        // Checks the value before waiting, so a close that has already happened is not missed. If
        // the sender is gone, the loop gives up and the check below decides.
        while (!rx.borrow())
            if (!co_await rx.changed()) co_return;
    }(closed));
    EXPECT_TRUE(closed.borrow());
    bool gone = false;
    for (auto until = Clock::now() + 10s; !gone && Clock::now() < until; std::this_thread::sleep_for(50ms))
        gone = !fs::exists("/proc/" + pid);
    EXPECT_TRUE(gone) << "the remote shell " << pid << " still runs";
}

// Nothing polls: an idle session sleeps on its socket, and no turn of its
// reader, writer or connection actor happens while nothing arrives. The quiet
// spell is an observation window, not a time limit.
TEST_F(ShellTest, AnIdleSessionDoesNotWakeUntilSomethingArrives) {
    auto c = connect(sshd->port());
    ASSERT_TRUE(c);
    auto s = open(c);
    ASSERT_TRUE(s.has_value()) << error_text(s);
    auto& session = **s;
    // The answer and the prompt after it: the shell has nothing more to say.
    type(session, "echo qu''iet\n");
    // The echo shows `qu''iet`, so only the answer matches. Requiring the prompt at the very end
    // makes sure no output is still on its way when the count is taken.
    ASSERT_TRUE(scrollback_shows(session, [](const std::string& all) {
        return all.ends_with("quiet\r\n# ");
    })) << session.output().scrollback()->snapshot();
    const auto before = wakeups();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(wakeups(), before) << "woke without anything to do";
    // Asleep is not deaf: the next answer comes through.
    type(session, "echo aw''ake\n");
    EXPECT_TRUE(scrollback_has(session, "awake\r\n"));
    // Shows that the counter does move, without which the equality above would prove nothing.
    EXPECT_GT(wakeups(), before);
}

// With no timer to fall back on, whoever has libssh read the socket must wake
// the others that wait on it: a writer held by the server's window waits for
// an adjustment the reader may take in, and two shells read each other's
// packets. Each case finishes only if no wake-up is lost.
TEST_F(ShellTest, UsersOfOneConnectionWakeEachOther) {
    auto c = connect(sshd->port());
    ASSERT_TRUE(c);
    // A lost wake-up would otherwise hang the test; the limit turns it into a failed check.
    const auto finishes = [&](Session& s) {
        auto closed = testing::block_on(runtime.executor(), rt::timeout(60s, s.output().wait_closed()));
        return closed.has_value();
    };
    {
        // Twice the server's first window of input.
        auto s = open(c);
        ASSERT_TRUE(s.has_value()) << error_text(s);
        // Raw mode without echo lets the long input through without line editing and keeps it out
        // of the scrollback. \"ready\" is awaited before the input is sent, so that the mode is
        // already set. head takes exactly the 4000000 bytes sent, and only then can \"swallowed\"
        // follow.
        type(**s, "stty raw -echo; echo rea''dy; head -c 4000000 >/dev/null; echo swal''lowed; exit\n");
        ASSERT_TRUE(scrollback_has(**s, "ready"));
        type(**s, std::string(4000000, 'x'));
        EXPECT_TRUE(finishes(**s));
        EXPECT_THAT((*s)->output().scrollback()->snapshot(), HasSubstr("swallowed"));
    }
    {
        auto one = open(c);
        auto two = open(c);
        ASSERT_TRUE(one.has_value()) << error_text(one);
        ASSERT_TRUE(two.has_value()) << error_text(two);
        // Both commands go out before either session is waited for, so the two outputs share the
        // connection at the same time.
        for (auto* s : {&**one, &**two}) type(*s, "stty -echo; seq 1 30000; exit\n");
        std::string expected;
        for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\r\n";
        for (auto* s : {&**one, &**two}) {
            EXPECT_TRUE(finishes(*s));
            EXPECT_NE(s->output().scrollback()->snapshot().find(expected), std::string::npos);
        }
    }
}

// The server's process for a connection ends only when our socket closes.
TEST_F(ShellTest, AClosedSessionOnAReleasedConnectionEndsTheServersSide) {
    // A server of its own, so that the processes counted below belong to this connection alone.
    test_peers::Sshd own(test_peers::Sshd::Options{.config = {"ForceCommand exec /bin/sh -i"}});
    own.authorize(*keys / "id");
    auto serving = [&] { return test_peers::descendants(own.pid()).size(); };
    auto c = connect(own.port());
    ASSERT_TRUE(c);
    auto s = open(c);
    ASSERT_TRUE(s.has_value()) << error_text(s);
    type(**s, "echo h''i\n");
    ASSERT_TRUE(scrollback_has(**s, "hi\r\n"));
    testing::block_on(runtime.executor(), (*s)->close());
    s->reset();
    // Closing the session is not enough: the socket goes only with the last owner of the
    // connection, and this test holds one until here.
    c.reset();
    for (auto until = Clock::now() + 5s; serving() > 0 && Clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
    }
    EXPECT_EQ(serving(), 0u);
}

TEST_F(ShellTest, PagedVendorsGetTheirPagingCommandOnce) {
    auto c = connect(sshd->port());
    ASSERT_TRUE(c);
    struct Case {
        Vendor vendor;
        std::optional<std::string> command;
    };
    const Case cases[] = {{Vendor(Vendor::Kind::junos), "set cli screen-length 0"},
                          {Vendor(Vendor::Kind::cisco_ios), "terminal length 0"},
                          {Vendor(Vendor::Kind::linux), std::nullopt}};
    for (const auto& k : cases) {
        auto s = open(c, k.vendor);
        ASSERT_TRUE(s.has_value()) << error_text(s);
        if (k.command) {
            // Sent once, after the prompt or at the 5 s cap (sshd here may take
            // longer than that to start a shell); the terminal echoes it.
            EXPECT_TRUE(scrollback_has(**s, *k.command)) << k.vendor.tag();
            // Leaves time for a second copy to arrive before the count.
            std::this_thread::sleep_for(1500ms);
            const std::string all = (*s)->output().scrollback()->snapshot();
            // The first and the last match are at the same place only if there is one. Both are
            // npos when there is none, which is why its presence is checked on its own above.
            EXPECT_EQ(all.find(*k.command), all.rfind(*k.command)) << "sent twice";
        } else {
            ASSERT_TRUE(scrollback_has(**s, "# "));
            // After a quiet prompt the command would go out in under 1.5 s, so by now it would
            // show.
            std::this_thread::sleep_for(1500ms);
            const std::string all = (*s)->output().scrollback()->snapshot();
            EXPECT_THAT(all, Not(HasSubstr("length 0")));
            EXPECT_THAT(all, Not(HasSubstr("screen-length")));
        }
    }
}

TEST_F(ShellTest, AgentForwardingIsRequestedOnlyWhenSwitchedOnAndARefusalStillOpens) {
    test_peers::Sshd no_forwarding(
        test_peers::Sshd::Options{.config = {"ForceCommand exec /bin/sh -i", "AllowAgentForwarding no"}});
    no_forwarding.authorize(*keys / "id");
    struct Case {
        std::uint16_t port;
        bool forward_agent;
        const char* shows;
    };
    // Forwarding asked for and granted, not asked for, and asked for but refused by the server.
    // The last must still give a working shell, only without an agent socket.
    const Case cases[] = {{sshd->port(), true, "agent=[set]"},
                          {sshd->port(), false, "agent=[]"},
                          {no_forwarding.port(), true, "agent=[]"}};
    for (const auto& k : cases) {
        auto c = connect(k.port, k.forward_agent);
        ASSERT_TRUE(c);
        auto s = open(c);
        ASSERT_TRUE(s.has_value()) << error_text(s);
        // `${SSH_AUTH_SOCK:+set}` gives \"set\" only if the variable is not empty. The echoed line
        // holds the unexpanded form, so it matches neither expected text.
        type(**s, "echo agent=[${SSH_AUTH_SOCK:+set}]\n");
        EXPECT_TRUE(scrollback_has(**s, k.shows)) << k.shows << "\n"
                                                  << (*s)->output().scrollback()->snapshot();
    }
}

TEST_F(ShellTest, ARefusedPseudoTerminalFailsTheOpen) {
    // No forced command here, since it would run in place of the sftp subsystem opened at the end.
    test_peers::Sshd no_tty(
        test_peers::Sshd::Options{.config = {"PermitTTY no", "Subsystem sftp internal-sftp"}});
    no_tty.authorize(*keys / "id");
    auto c = connect(no_tty.port());
    ASSERT_TRUE(c);
    const auto refused = open(c);
    EXPECT_THAT(error_text(refused), StartsWith("ssh error: request_pty: "));
    EXPECT_EQ(error_kind(refused), SshError::Kind::channel_request_failed);
    // The refused channel is closed and the connection stays usable.
    auto subsystem = testing::block_on(runtime.executor(), SubsystemStream::open(c, "sftp"));
    EXPECT_TRUE(subsystem.has_value()) << error_text(subsystem);
}

TEST_F(ShellTest, ASubsystemIsAByteStreamBothWays) {
    test_peers::Sshd with_sftp(test_peers::Sshd::Options{.config = {"Subsystem sftp internal-sftp"}});
    with_sftp.authorize(*keys / "id");
    auto c = connect(with_sftp.port());
    ASSERT_TRUE(c);
    auto sftp = testing::block_on(runtime.executor(), SubsystemStream::open(c, "sftp"));
    ASSERT_TRUE(sftp.has_value()) << error_text(sftp);
    // SSH_FXP_INIT, version 3; the server answers SSH_FXP_VERSION.
    const std::string init("\x00\x00\x00\x05\x01\x00\x00\x00\x03", 9);
    ASSERT_TRUE(testing::block_on(runtime.executor(), (*sftp)->write_all(init)).has_value());
    std::string reply;
    // Nine bytes cover the length, type and version of the reply. A read may bring fewer, or more
    // if the server lists extensions, so only these positions are checked.
    while (reply.size() < 9) {
        auto got = testing::block_on(runtime.executor(), (*sftp)->read_some());
        ASSERT_TRUE(got.has_value()) << error_text(got);
        ASSERT_FALSE(got->empty()) << "the subsystem ended early";
        reply += *got;
    }
    EXPECT_EQ(reply[4], '\x02');
    EXPECT_EQ(reply.substr(5, 4), std::string("\x00\x00\x00\x03", 4));
    // End of input ends the server's side too.
    ASSERT_TRUE(testing::block_on(runtime.executor(), (*sftp)->send_eof()).has_value());
    // An empty piece marks the end of the stream, and an error would fail the test, so leaving the
    // loop means a clean end.
    for (;;) {
        auto got = testing::block_on(runtime.executor(), (*sftp)->read_some());
        ASSERT_TRUE(got.has_value()) << error_text(got);
        if (got->empty()) break;
    }

    auto refused = testing::block_on(runtime.executor(), SubsystemStream::open(c, "no-such-subsystem"));
    EXPECT_THAT(error_text(refused),
                StartsWith("the SSH server at 127.0.0.1:" + std::to_string(with_sftp.port()) +
                           " would not start the 'no-such-subsystem' subsystem (the device refused the "
                           "subsystem request) — "));
}

TEST_F(ShellTest, ASubsystemStreamsFarPastItsWindowInOrderToSmallReads) {
    // About 19 MB, twice the whole window: it is topped up on the way, and a
    // read that tops it up takes more than one small read asks for.
    test_peers::Sshd bulk(test_peers::Sshd::Options{.config = {"Subsystem bulk /usr/bin/seq 1 2500000"}});
    bulk.authorize(*keys / "id");
    auto c = connect(bulk.port());
    ASSERT_TRUE(c);
    auto stream = testing::block_on(runtime.executor(), SubsystemStream::open(c, "bulk"));
    ASSERT_TRUE(stream.has_value()) << error_text(stream);
    std::string want;
    // The numbers have 16388896 digits and there are 2500000 newlines, 18888896 bytes in all. A
    // subsystem has no terminal, so the line ends stay plain \"\\n\".
    for (int i = 1; i <= 2500000; ++i) {
        want += std::to_string(i);
        want += '\n';
    }
    // Returns what it has on an error as well as at the end, so a broken stream shows up as a
    // wrong size. The stream is held by value for as long as the coroutine runs.
    auto read_all = [](std::shared_ptr<SubsystemStream> s) -> asio::awaitable<std::string> {
        std::string got;
        for (;;) {
            auto piece = co_await s->read_some(16384);
            if (!piece || piece->empty()) co_return got;
            // Bytes taken beyond what was asked for must be kept for the next read, not handed out
            // in a larger piece.
            EXPECT_LE(piece->size(), 16384u);
            got += *piece;
        }
    };
    const std::string got = testing::block_on(runtime.executor(), read_all(*stream));
    ASSERT_EQ(got.size(), want.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both texts of about 19 MB.
    EXPECT_TRUE(got == want) << "the bytes came out of order";
}

}  // namespace
}  // namespace corvane::ssh::session
