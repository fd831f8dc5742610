/*
 * Runs real shells through Session and checks what comes back on the terminal output. A typical
 * test opens a session, subscribes, types a line through send() and reads until a marker appears.
 * The terminal echoes typed text, so markers are chosen to match the shell's result and not the
 * typed line; they end in \r\n because the terminal turns a newline into that pair. block_on
 * drives the coroutines from the test thread, and deadlines turn a missing marker into a failure.
 * The last two tests need no session: they cover program lookup and reading OpenParams from JSON.
 */
#include "localpty/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "localpty/spawn.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::localpty {
namespace {

using namespace std::chrono_literals;
using testing::FailsWith;
using ::testing::HasSubstr;
using testing::Succeeds;

OpenParams sh(std::vector<std::pair<std::string, std::string>> env = {}) {
    OpenParams p;
    p.program = "/bin/sh";
    p.label = "sh";
    // A fixed prompt, so output is easy to read.
    p.env = std::move(env);
    // Added after the caller's pairs, so this prompt wins over a PS1 passed in.
    p.env.emplace_back("PS1", "$ ");
    return p;
}

class LocalSessionTest : public ::testing::Test {
protected:
    std::shared_ptr<Session> open(OpenParams p) {
        auto s = Session::open(runtime.executor(), std::move(p));
        // Thrown and not asserted, because gtest's fatal assertions work only in functions that
        // return void.
        if (!s) throw std::runtime_error(s.error().message());
        return std::shared_ptr<Session>(std::move(*s));
    }

    void send(Session& s, std::string text) {
        ASSERT_THAT(testing::block_on(runtime.executor(), s.send_input(std::move(text))), Succeeds());
    }

    // Output published on `rx` until it contains `marker` (or 10 s passed).
    std::string read_until(rt::Broadcast<Chunk>::Receiver& rx, const std::string& marker) {
        // The closure captures by reference and is a temporary. It lives until block_on returns,
        // which covers the whole run of the coroutine.
        return testing::block_on(runtime.executor(), [&]() -> asio::awaitable<std::string> {
            std::string got;
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
                // Short waits let the loop look at the 10 s deadline again even when no output
                // comes.
                auto r = co_await rt::timeout(1s, rx.recv());
                // An empty outer result is a timeout, and the loop tries again. An empty inner one
                // means the receiver has nothing to give, and what was gathered so far is
                // returned.
                if (!r) continue;
                if (!*r) break;
                got += ***r;
            }
            co_return got;
        }());
    }

    bool wait_closed(rt::Watch<bool>::Receiver flag) {
        return testing::block_on(runtime.executor(), [&]() -> asio::awaitable<bool> {
            auto deadline = std::chrono::steady_clock::now() + 10s;
            // The current value is looked at before waiting, so a flag that turned before this
            // call is seen at once. Running out of time returns false.
            while (!flag.borrow() && std::chrono::steady_clock::now() < deadline)
                (void)co_await rt::timeout(100ms, flag.changed());
            co_return flag.borrow();
        }());
    }

    testing::TempDir dir;
    rt::Runtime runtime{2};
};

TEST_F(LocalSessionTest, RunsCommandsAndSetsTerm) {
    auto s = open(sh());
    auto rx = s->output().subscribe();
    // The shell works out 42 and expands the variables, so neither "[42]" nor "[truecolor]" occurs
    // in the echoed line.
    send(*s, "echo \"[$((6*7))] [$TERM] [$COLORTERM]\"\n");
    EXPECT_THAT(read_until(rx, "[truecolor]\r\n"), HasSubstr("[42] [xterm-256color] [truecolor]"));
    EXPECT_THAT(s->output().scrollback()->snapshot(), HasSubstr("[42] [xterm-256color]"));
    EXPECT_EQ(s->meta().label, "sh");
    EXPECT_EQ(s->meta().vendor.tag(), "local_shell");
    testing::block_on(runtime.executor(), s->close());
}

TEST_F(LocalSessionTest, TheFirstSubscriberFromTheStartSeesTheFirstPrompt) {
    // The program's first words, written before anyone could subscribe.
    auto p = sh();
    // The sleep outlasts the waits below, so the session stays open and a recv() with nothing to
    // take runs into its timeout.
    p.args = {"-c", "echo first-words; sleep 5"};
    auto s = open(std::move(p));
    std::this_thread::sleep_for(300ms);
    // Subscribed after the words were published, this receiver must get nothing; the backlog goes
    // to from_start.
    auto late = s->output().subscribe();
    auto from_start = s->output().subscribe_from_start();
    EXPECT_THAT(read_until(from_start, "first-words\r\n"), HasSubstr("first-words"));
    // Only once: a second bridge would show the words twice.
    auto again = s->output().subscribe_from_start();
    // No value means the timeout ran out, so nothing was delivered.
    EXPECT_EQ(testing::block_on(runtime.executor(), rt::timeout(200ms, again.recv())).has_value(), false);
    EXPECT_EQ(testing::block_on(runtime.executor(), rt::timeout(200ms, late.recv())).has_value(), false);
    testing::block_on(runtime.executor(), s->close());
}

TEST_F(LocalSessionTest, EnvPairsComeLastAndWin) {
    // Covers three rules at once: the pair for TERM beats the built-in xterm-256color, the later
    // CORVANE_PROBE beats the earlier, and HOME still comes through from the test's own
    // environment.
    auto s = open(sh({{"TERM", "vt100"}, {"CORVANE_PROBE", "one"}, {"CORVANE_PROBE", "two"}}));
    auto rx = s->output().subscribe();
    send(*s, "echo \"<$TERM:$CORVANE_PROBE:${HOME:+home}>\"\n");
    EXPECT_THAT(read_until(rx, "home>\r\n"), HasSubstr("<vt100:two:home>"));
    testing::block_on(runtime.executor(), s->close());
}

TEST_F(LocalSessionTest, TerminalSizeFollowsOpenAndResize) {
    struct Case {
        std::uint16_t cols, rows;
        const char* seen;
    };
    // stty prints rows before columns, so 80 columns by 24 rows reads "24 80". The last case shows
    // that a resize to zero ends up as one by one.
    const Case cases[] = {{80, 24, "24 80"}, {132, 50, "50 132"}, {0, 0, "1 1"}};
    auto p = sh();
    auto s = open(p);
    auto rx = s->output().subscribe();
    // The marker is computed by the shell, so the echo of the typed line never matches it.
    int n = 0;
    for (const auto& c : cases) {
        // The first case is not resized: it checks the size the session was opened with, from the
        // defaults in OpenParams.
        if (n > 0) {
            ASSERT_THAT(testing::block_on(runtime.executor(), s->resize(c.cols, c.rows)), Succeeds());
        }
        std::string marker = "done-" + std::to_string(n + 1);
        // In the first round the typed text holds done-$((0+1)) and the shell prints done-1, which
        // is the marker.
        send(*s, "stty size; echo done-$((" + std::to_string(n) + "+1))\n");
        ++n;
        EXPECT_THAT(read_until(rx, marker + "\r\n"), HasSubstr(c.seen)) << c.cols << "x" << c.rows;
    }
    testing::block_on(runtime.executor(), s->close());

    // Zero at open is one column and one row as well.
    p.cols = 0;
    p.rows = 0;
    auto small = open(p);
    auto small_rx = small->output().subscribe();
    // The shell turns e$((1))nd into e1nd, again so that the echo does not match.
    send(*small, "stty size; echo e$((1))nd\n");
    EXPECT_THAT(read_until(small_rx, "e1nd\r\n"), HasSubstr("1 1"));
    testing::block_on(runtime.executor(), small->close());
}

TEST_F(LocalSessionTest, StartsInTheGivenFolderOrElseHome) {
    testing::write_file(dir / "work" / "marker.txt", "x");
    struct Case {
        std::optional<std::string> cwd;
        std::string expected;
    };
    // An existing folder is used as it is; a missing one and none at all both lead to HOME, which
    // is set to the temporary folder below.
    const Case cases[] = {
        {(dir / "work").string(), (dir / "work").string()},
        {(dir / "missing").string(), dir.path().string()},
        {std::nullopt, dir.path().string()},
    };
    for (const auto& c : cases) {
        auto p = sh({{"HOME", dir.path().string()}});
        p.cwd = c.cwd;
        auto s = open(p);
        auto rx = s->output().subscribe();
        // The typed line ends in a quote after the '>', so ">\r\n" matches the printed folder and
        // not the echo.
        send(*s, "echo \"<$(pwd)>\"\n");
        EXPECT_THAT(read_until(rx, ">\r\n"), HasSubstr("<" + c.expected + ">"));
        testing::block_on(runtime.executor(), s->close());
    }
}

TEST_F(LocalSessionTest, ExitSetsTheClosedFlagAndKeepsTheScrollback) {
    auto s = open(sh());
    // Taken before the exit is typed; the receiver still reports the final value if the flag turns
    // before wait_closed() looks.
    auto flag = s->output().closed();
    auto rx = s->output().subscribe();
    send(*s, "echo bye; exit 3\n");
    ASSERT_TRUE(wait_closed(flag));
    // Can be checked right after the flag, because the reaper stores the reason before it reports
    // the exit.
    EXPECT_EQ(s->close_reason(), "the program exited with status 3");
    EXPECT_THAT(s->output().scrollback()->snapshot(), HasSubstr("bye"));
    testing::block_on(runtime.executor(), s->close());
    // close() has dropped the command sender, so queue() refuses input and resizes alike.
    EXPECT_THAT(testing::block_on(runtime.executor(), s->send_input("x\n")), FailsWith("session is closed"));
    EXPECT_THAT(testing::block_on(runtime.executor(), s->resize(10, 10)), FailsWith("session is closed"));
}

// Once the flag has turned, the program's last words are already on the
// broadcast: a reader takes them without waiting. So too when a child it
// left behind still holds the terminal open.
TEST_F(LocalSessionTest, TheClosedFlagTurnsAfterTheLastOutput) {
    // In the second script the sleep inherits the ignored SIGHUP, survives the shell and keeps the
    // slave open. No EIO comes then, so the reader has to finish through its check for an empty
    // terminal after the exit.
    const char* scripts[] = {
        "echo last-words",
        "trap '' HUP; sleep 5 & echo last-words",
    };
    for (const char* script : scripts) {
        // The reader and the reaper finish in either order, so repeated runs give both orders a
        // chance to occur.
        for (int attempt = 0; attempt < 25; ++attempt) {
            auto p = sh();
            p.args = {"-c", script};
            auto s = open(std::move(p));
            auto rx = s->output().subscribe_from_start();
            ASSERT_TRUE(wait_closed(s->output().closed())) << script;
            std::string got;
            // try_recv() does not wait: output published after the flag would be missing from
            // `got`.
            for (auto r = rx.try_recv(); r; r = rx.try_recv()) got += **r;
            // An exact match also rules out lost or doubled output. With -c the shell prints no
            // prompt, and nothing is typed that could be echoed.
            ASSERT_EQ(got, "last-words\r\n") << script << ", run " << attempt;
            testing::block_on(runtime.executor(), s->close());
        }
    }
}

TEST_F(LocalSessionTest, SpawnFailuresNameTheProgram) {
    testing::write_file(dir / "not-executable", "#!/bin/sh\n");
    struct Case {
        std::string program;
        std::string text;
    };
    // Three ways to fail before the fork: a name not found along PATH gives ENOENT, a file without
    // the execute bit gives EACCES from access(), and a folder, which passes access(), is given
    // EACCES by spawn_on_terminal.
    const Case cases[] = {
        {"corvane-no-such-program",
         "failed to spawn shell corvane-no-such-program: Unable to spawn corvane-no-such-program because it "
         "doesn't "
         "exist on the filesystem or is not executable (No such file or directory)"},
        {(dir / "not-executable").string(),
         "failed to spawn shell " + (dir / "not-executable").string() + ": Unable to spawn " +
             (dir / "not-executable").string() +
             " because it doesn't exist on the filesystem or is not executable (Permission denied)"},
        {dir.path().string(),
         "failed to spawn shell " + dir.path().string() + ": Unable to spawn " + dir.path().string() +
             " because it doesn't exist on the filesystem or is not executable (Permission denied)"},
    };
    for (const auto& c : cases) {
        OpenParams p;
        p.program = c.program;
        p.label = "x";
        auto r = Session::open(runtime.executor(), p);
        ASSERT_FALSE(r) << c.program;
        EXPECT_EQ(r.error().kind(), LocalPtyErrorKind::spawn);
        EXPECT_EQ(r.error().message(), c.text);
    }
}

TEST_F(LocalSessionTest, CloseAndDropBothEndTheProgram) {
    for (bool use_close : {true, false}) {
        auto s = open(sh());
        // Both receivers are used without going through the session, so the flag can still be
        // watched after the session is dropped.
        auto flag = s->output().closed();
        auto rx = s->output().subscribe();
        // The shell computes the end marker, so the echo of the typed line cannot match it.
        send(*s, "echo pid=$$ e$((0))nd\n");
        auto out = read_until(rx, " e0nd\r\n");
        // The last "pid=" is the printed one, as the echoed line with "pid=$$" comes before it.
        // The digit check guards the stoi below, which stops at the space after the number.
        auto at = out.rfind("pid=");
        ASSERT_TRUE(at != std::string::npos && std::isdigit(static_cast<unsigned char>(out[at + 4]))) << out;
        pid_t pid = std::stoi(out.substr(at + 4));
        if (use_close)
            testing::block_on(runtime.executor(), s->close());
        else
            s.reset();
        // On a drop the reader is aborted instead of joined, yet it still marks the output
        // drained, and the reaper supplies the other half.
        EXPECT_TRUE(wait_closed(flag)) << use_close;
        // Reaped, not left as a zombie: the pid is gone.
        bool gone = false;
        // Up to 200 tries 10 ms apart, about 2 s in all. Signal 0 still succeeds on a zombie, so a
        // failure shows that the process was reaped.
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = ::kill(pid, 0) != 0;
            if (!gone) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone) << use_close;
    }
}

TEST(ResolveProgram, SkipsEmptyAndRelativePathEntries) {
    testing::TempDir dir;
    testing::write_file(dir / "bin" / "tool", "#!/bin/sh\n");
    std::filesystem::permissions(dir / "bin" / "tool", std::filesystem::perms::owner_all);
    testing::write_file(dir / "other" / "tool", "#!/bin/sh\n");
    std::filesystem::permissions(dir / "other" / "tool", std::filesystem::perms::owner_all);
    auto old = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back at the end of the test.
    std::filesystem::current_path(dir.path());
    // "bin" (relative) and "" (the working folder) both hold a tool here.
    EXPECT_EQ(resolve_program("tool", std::string("bin::") + (dir / "other").string()),
              dir / "other" / "tool");
    // This splits into "bin" and an empty entry, both skipped, so nothing is found although
    // ./bin/tool exists.
    EXPECT_EQ(resolve_program("tool", std::string("bin:")), std::nullopt);
    EXPECT_EQ(resolve_program("tool", std::nullopt), std::nullopt);
    // A name with a slash is returned as given, without any PATH.
    EXPECT_EQ(resolve_program("./bin/tool", std::nullopt), std::filesystem::path("./bin/tool"));
    std::filesystem::current_path(old);
}

TEST(OpenParamsJson, ObjectAndArrayForms) {
    // The unknown key is ignored, a null cwd counts as not set, and the size left out falls back
    // to 80 by 24.
    auto obj = OpenParams::read_json(JsonInput::parse(
        R"({"program":"bash","args":["-l"],"cwd":null,"env":[["A","1"]],"label":"Bash","unknown":true})"));
    ASSERT_TRUE(obj) << obj.error();
    EXPECT_EQ(obj->program, "bash");
    EXPECT_EQ(obj->args, std::vector<std::string>{"-l"});
    EXPECT_EQ(obj->cwd, std::nullopt);
    EXPECT_EQ(obj->cols, 80);
    EXPECT_EQ(obj->rows, 24);

    // The array form goes by position: program, args, cwd, env, label, cols. The missing last
    // element, rows, takes its default of 24.
    auto arr = OpenParams::read_json(JsonInput::parse(R"(["zsh",[],"/tmp",[],"Zsh",100])"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->cwd, "/tmp");
    EXPECT_EQ(arr->cols, 100);
    EXPECT_EQ(arr->rows, 24);

    struct Case {
        const char* json;
        const char* error;
    };
    // program and label are required. 70000 is refused because a u16 ends at 65535, and an env
    // entry must be a pair.
    const Case cases[] = {
        {R"({"label":"x"})", "missing field `program`"},
        {R"({"program":"sh"})", "missing field `label`"},
        {R"({"program":"sh","label":"x","cols":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"program":"sh","label":"x","env":[["A"]]})", "invalid length 1, expected a tuple of size 2"},
        {R"({"program":1,"label":"x"})", "invalid type: integer `1`, expected a string"},
        {R"("sh")", "invalid type: string, expected struct OpenParams"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(OpenParams::read_json(JsonInput::parse(c.json)), FailsWith(c.error)) << c.json;
}

}  // namespace
}  // namespace corvane::localpty
