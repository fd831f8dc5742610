/*
 * Exercises the local terminal from two sides: the commands that open, restart and close shells,
 * and the search for installed shells. The command tests run real programs on a pseudo-terminal,
 * type into them and read the output stream, with all sessions held in one shared terminal table
 * under the id that opening returned. A session's closed flag, not its absence from the table,
 * tells that its program has ended. The discovery tests write stub scripts into a temporary folder
 * and pass that as the search path, so the result does not depend on the machine. Environment
 * variables and the current directory belong to the whole process, so tests that change them put
 * them back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "app/exit_state.hpp"
#include "app/local_shell/discovery.hpp"
#include "app/local_shell/local_shell.hpp"
#include "app/tests/recorded_events.hpp"
#include "core/base64.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::app::local_shell {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using ::testing::HasSubstr;

// For tests that read the session's output stream directly and have no use for the events sent to
// the tab.
struct NoEvents final : EventSink {
    void emit(std::string_view, const Json&) override {}
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // The name is kept as a bare pointer, so it must outlive the object; string literals do.
    // Passing no value unsets the variable. The old value is copied before the change, because
    // setenv may invalidate what getenv returned.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was set but empty is restored as empty, and only one that did not exist is
    // removed. Nested objects for one name unwind in reverse, so each puts back the value of the
    // one around it.
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class LocalShellCommandsTest : public ::testing::Test {
protected:
    // The quit check is given only `states`, so the table has to be registered there to be seen.
    // Members are initialised before this body runs, so `state` is usable although it is declared
    // last.
    LocalShellCommandsTest() {
        states.manage(std::make_shared<OpenWorkRegistry>());
        states.get<OpenWorkRegistry>()->add(state);
    }

    // Blocks the test thread until the coroutine has finished on the runtime, so locals that the
    // coroutine refers to stay alive throughout.
    template <class T>
    T run(asio::awaitable<T> op) {
        return testing::block_on(runtime.executor(), std::move(op));
    }

    // PS1 fixes the prompt, so the output does not vary with the user's own. The label is the one
    // the tests expect back after opening and after a restart.
    localpty::OpenParams sh_params(std::string program = "/bin/sh") {
        localpty::OpenParams p;
        p.program = std::move(program);
        p.label = "Shell";
        p.env = {{"PS1", "$ "}};
        return p;
    }

    // Gives null for an id that is not in the table. The returned pointer shares ownership, so
    // tests reset it before closing the session to avoid keeping it alive themselves.
    std::shared_ptr<localpty::Session> session_of(const std::string& id) {
        auto found = state->find(id, TerminalKind::local_shell);
        if (!found) return nullptr;
        return std::get<std::shared_ptr<localpty::Session>>(found->carrier());
    }

    // Types `line` and collects the output until `marker` shows.
    std::string type(localpty::Session& s, const std::string& line, const std::string& marker) {
        // Subscribes before sending, otherwise a fast reply could arrive before anyone is
        // listening.
        auto rx = s.output().subscribe();
        EXPECT_THAT(run(s.send_input(line)), Succeeds());
        // The coroutine uses the captures of this temporary lambda, which lives until the end of
        // the full expression. That is long enough only because run() waits for the result.
        return run([&]() -> asio::awaitable<std::string> {
            std::string got;
            auto deadline = std::chrono::steady_clock::now() + 10s;
            // Searches everything collected so far, so a marker split over two chunks is still
            // found. After ten seconds the partial text is returned and the caller's matcher
            // reports it.
            while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
                // An empty r means the second passed without output, so the loop tries again; a
                // set r with an empty *r means the receive gave no chunk, and collecting ends.
                auto r = co_await rt::timeout(1s, rx.recv());
                if (r && *r) got += ***r;
                if (r && !*r) break;
            }
            co_return got;
        }());
    }

    testing::TempDir dir;
    // Uses `dir`, so it must be declared after it. It points the configuration at a path in the
    // temporary folder, away from the user's own file.
    ScopedEnv config{"CORVANE_CONFIG", (dir / "config.toml").string()};
    // Unset for each test, so a value in the developer's environment cannot switch the terminal
    // off.
    ScopedEnv terminal{"CORVANE_TERMINAL_ENABLED", std::nullopt};
    NoEvents sink;
    AppHandle handle{sink, [](int) {}};
    // Declared before the registry and the table, so it is destroyed after them.
    rt::Runtime runtime{2};
    StateRegistry states;
    // The terminal table, in the quit check as the application sets it up.
    std::shared_ptr<TerminalTable> state = std::make_shared<TerminalTable>();
};

TEST_F(LocalShellCommandsTest, OpenRunExitAndRestartUnderTheSameId) {
    auto reply = run(open_local_shell(handle, state, sh_params()));
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["session_id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ((*reply)["label"], "Shell");

    auto first = session_of(id);
    // The terminal echoes the typed line, but that contains "6*7" and not "42", so finding the
    // marker proves that the shell did the sum. The terminal turns the newline into \r\n.
    EXPECT_THAT(type(*first, "echo $((6*7))\n", "42\r\n"), HasSubstr("\r\n42\r\n"));
    // Taken before the exit, so the wait below follows this very program and not whatever the id
    // refers to later.
    auto flag = first->output().closed();
    // The echo of the typed word already satisfies the marker, so this returns without waiting for
    // the shell to end. The loop below does that.
    type(*first, "exit\n", "exit");
    ASSERT_TRUE(run([&]() -> asio::awaitable<bool> {
        auto f = flag;
        // At most 100 waits of 100 ms, about ten seconds. The result of each wait is dropped
        // because the loop condition reads the flag again.
        for (int i = 0; i < 100 && !f.borrow(); ++i) (void)co_await rt::timeout(100ms, f.changed());
        co_return f.borrow();
    }()));
    // An ended shell stays in its table until restarted or closed.
    EXPECT_EQ(session_of(id), first);
    // Drops the test's own reference, so the restart does not run with the old session held from
    // here.
    first.reset();

    // Only the id is passed, so program, label and environment must come from what the table kept
    // of the ended session.
    EXPECT_THAT(run(restart_local_shell(handle, state, id)), Succeeds());
    auto second = session_of(id);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->output().closed().borrow());
    EXPECT_EQ(second->meta().label, "Shell");
    EXPECT_THAT(type(*second, "echo again-$((1+1))\n", "again-2\r\n"), HasSubstr("again-2"));
    second.reset();

    EXPECT_THAT(run(disconnect_local_session(state, id)), Succeeds());
    // Closing removes the entry, so a second close and a restart both report the id as unknown.
    EXPECT_THAT(run(disconnect_local_session(state, id)), FailsWith("local session " + id + " not found"));
    EXPECT_THAT(run(restart_local_shell(handle, state, id)), FailsWith("local session " + id + " not found"));
}

// A program that prints one line and exits races its own end: the tab must
// still get the line, before the closed event.
TEST_F(LocalShellCommandsTest, AShortProgramsLastLineReachesTheTabBeforeItsEnd) {
    test_support::Recorded events;
    AppHandle recorded{events, [](int) {}};
    // A lost line would show only now and then, hence the many runs. Each uses its own text, so
    // output left from an earlier run cannot pass for the current one.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const std::string line = "last-line-" + std::to_string(attempt);
        auto p = sh_params();
        p.args = {"-c", "echo " + line};
        auto reply = run(open_local_shell(recorded, state, p));
        ASSERT_TRUE(reply) << reply.error();
        const std::string id = (*reply)["session_id"];
        const std::string closed = "pty:" + id + ":closed";
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // Polls from the test thread while the runtime's threads deliver the events, so the
        // recorder is read during the delivery.
        while (!events.find(closed) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);

        std::string shown;
        bool ended = false;
        // The prefix selects this session's events in the order they were sent. Data after the
        // closed event would come too late for the tab, so it counts as a failure.
        for (const auto& [name, payload] : events.named("pty:" + id + ":")) {
            EXPECT_FALSE(ended) << "an event after the closed one: " << name;
            if (name == closed) {
                ended = true;
                continue;
            }
            // Chunks are decoded and joined, so the line may arrive in one piece or in several.
            auto bytes = core::base64_decode_unpadded(payload["data_b64"].get<std::string>());
            ASSERT_TRUE(bytes) << bytes.error();
            shown += *bytes;
        }
        ASSERT_TRUE(ended) << "run " << attempt;
        ASSERT_EQ(shown, line + "\r\n") << "run " << attempt;
        EXPECT_THAT(run(disconnect_local_session(state, id)), Succeeds());
        events.take();
    }
}

// Quitting asks nothing for local shells: a running one does not hold it back.
TEST_F(LocalShellCommandsTest, ARunningShellAloneDoesNotHoldBackQuitting) {
    states.manage(std::make_shared<ExitState>());
    auto reply = run(open_local_shell(handle, state, sh_params()));
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["session_id"];
    auto running = session_of(id);
    ASSERT_TRUE(running);
    // Makes sure that the shell is really alive; an ended one would let the quit check pass for
    // the wrong reason.
    EXPECT_FALSE(running->output().closed().borrow());
    EXPECT_FALSE(should_block_exit(states));
    running.reset();
    EXPECT_THAT(run(disconnect_local_session(state, id)), Succeeds());
}

TEST_F(LocalShellCommandsTest, RestartKillsTheOldProgram) {
    auto reply = run(open_local_shell(handle, state, sh_params()));
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["session_id"];
    // The flag is fetched before the restart, because afterwards the id leads to the new session.
    // The temporary session pointer is gone at the end of this statement.
    auto old_flag = session_of(id)->output().closed();
    EXPECT_THAT(run(restart_local_shell(handle, state, id)), Succeeds());
    EXPECT_TRUE(run([&]() -> asio::awaitable<bool> {
        // If the old program were left running, the flag would stay false and the test would fail
        // after about ten seconds.
        for (int i = 0; i < 100 && !old_flag.borrow(); ++i)
            (void)co_await rt::timeout(100ms, old_flag.changed());
        co_return old_flag.borrow();
    }()));
    EXPECT_THAT(run(disconnect_local_session(state, id)), Succeeds());
}

TEST_F(LocalShellCommandsTest, AFailedRestartLeavesTheRunningProgram) {
    // The script replaces itself with /bin/sh through exec, so the running shell no longer needs
    // the file, which can then be deleted under it.
    testing::write_file(dir / "myshell", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
    std::filesystem::permissions(dir / "myshell", std::filesystem::perms::owner_all);
    auto reply = run(open_local_shell(handle, state, sh_params((dir / "myshell").string())));
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["session_id"];
    auto running = session_of(id);

    std::filesystem::remove(dir / "myshell");
    // The replacement has to start successfully before the old program is stopped; the other way
    // round, a failed start would leave the user with no shell.
    EXPECT_THAT(run(restart_local_shell(handle, state, id)), FailsWith(HasSubstr("failed to spawn shell ")));
    // Compares the pointers, so a new session under the same id would not pass. Typing into it
    // then shows that its program is still alive.
    EXPECT_EQ(session_of(id), running);
    EXPECT_THAT(type(*running, "echo still-$((2+2))\n", "still-4\r\n"), HasSubstr("still-4"));
    running.reset();
    EXPECT_THAT(run(disconnect_local_session(state, id)), Succeeds());
}

TEST_F(LocalShellCommandsTest, TheSettingSwitchesListingOpeningAndRestartingButNotClosing) {
    auto reply = run(open_local_shell(handle, state, sh_params()));
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = (*reply)["session_id"];

    for (const char* off : {"0", "off", "no"}) {
        // Replaces the unset state from the fixture for one round only, so the next round and the
        // checks after the loop start from the default again.
        ScopedEnv disabled("CORVANE_TERMINAL_ENABLED", off);
        EXPECT_EQ(run(list_available_shells()), Json::array());
        EXPECT_THAT(run(open_local_shell(handle, state, sh_params())),
                    FailsWith("the local terminal is disabled by configuration"));
        EXPECT_THAT(run(restart_local_shell(handle, state, id)),
                    FailsWith("the local terminal is disabled by configuration"));
    }
    {
        // Closing must work while the feature is off, or shells opened earlier could not be got
        // rid of.
        ScopedEnv disabled("CORVANE_TERMINAL_ENABLED", "false");
        EXPECT_THAT(run(disconnect_local_session(state, id)), Succeeds());
    }
    // The setting is back to its default here, so the error is about the missing program and not
    // about the configuration.
    EXPECT_THAT(
        run(open_local_shell(handle, state, sh_params("corvane-no-such-shell"))),
        FailsWith(
            "failed to spawn shell corvane-no-such-shell: Unable to spawn corvane-no-such-shell because "
            "it doesn't exist on the filesystem or is not executable (No such file or directory)"));
    // Also covers the refused and failed opens above: none of them may leave an entry behind.
    EXPECT_TRUE(state->list().empty());
}

// Discovery against a PATH of stub programs.
class ShellDiscoveryTest : public ::testing::Test {
protected:
    // Without the executable flag the file can only be read by its owner, which gives a program
    // that is found but cannot be run.
    void program(const std::string& folder, const std::string& name, const std::string& body,
                 bool executable = true) {
        auto path = dir / folder / name;
        testing::write_file(path, "#!/bin/sh\n" + body);
        std::filesystem::permissions(
            path, executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read);
    }

    // Comparing the dumped text checks the order of the keys as well, and a mismatch prints the
    // whole entry.
    std::vector<std::string> summary(const std::vector<ShellInfo>& shells) {
        std::vector<std::string> out;
        for (const auto& s : shells) out.push_back(to_json(s).dump());
        return out;
    }

    testing::TempDir dir;
};

TEST_F(ShellDiscoveryTest, ListsTheCandidatesFoundInTableOrder) {
    // The stubs are spread over two folders in an order unlike the expected one, so neither the
    // folder nor the order of creation can explain the result.
    program("a", "python3", "echo 'Python 3.11.2'\n");
    // Version on standard error only, after blank lines.
    program("a", "bash", "echo '' >&2; echo '   ' >&2; echo '  GNU bash, version 5.2.15  ' >&2\n");
    // Folder "a" comes first in the search path, so its bash is the one listed and this one must
    // be ignored.
    program("b", "bash", "echo 'a later bash'\n");
    // The version is the first line that is not blank, with the carriage return trimmed, so "more"
    // must not appear.
    program("b", "zsh", "printf '\\n\\r\\nzsh 5.9 (x86_64)\\r\\nmore\\n'\n");
    // It would print a line if run with a version option, so the expected null shows that sh is
    // listed without being probed.
    program("b", "sh", "echo 'never asked'\n");
    // A program that cannot be run is still listed, only without a version.
    program("b", "pwsh", "echo 'PowerShell 7'\n", /*executable=*/false);
    // Prints nothing at all, so it is listed with a null version.
    program("b", "node", "sleep 10\n");
    // Only reachable through an empty or a relative PATH entry: never run.
    program("rel", "fish", "touch " + (dir / "fish-ran").string() + "\n");

    auto old = std::filesystem::current_path();
    // The empty entry between the two colons traditionally means the current directory. With "rel"
    // current, it would lead to the fish stub.
    std::filesystem::current_path(dir / "rel");
    // The login shell matches by lower-cased file name, so "BASH" in another folder still marks
    // the bash found in "a" as the default. The folder that does not exist is passed over.
    auto found = discover_shells("/usr/local/bin/BASH",
                                 (dir / "a").string() + "::rel:" + (dir / "b").string() + ":/nonexistent");
    // Restored before the expectations, so a failure there cannot leave later tests in a folder
    // that is about to be deleted.
    std::filesystem::current_path(old);

    // args and version are inserted as raw JSON, so a caller passes its own quotes, or null
    // without them. The doubled braces are fmt's way to write a literal one.
    auto entry = [&](const char* id, const char* label, const std::string& path, const char* args,
                     const char* kind, const char* version, bool is_default) {
        return fmt::format(
            R"({{"id":"{}","label":"{}","path":"{}","program":"{}","args":{},"kind":"{}","version":{},"is_default":{}}})",
            id, label, path, id, args, kind, version, is_default);
    };
    EXPECT_THAT(summary(found),
                ::testing::ElementsAre(
                    entry("zsh", "Zsh", (dir / "b" / "zsh").string(), R"(["-l"])", "shell",
                          R"x("zsh 5.9 (x86_64)")x", false),
                    entry("bash", "Bash", (dir / "a" / "bash").string(), R"(["-l"])", "shell",
                          R"("GNU bash, version 5.2.15")", true),
                    entry("sh", "sh", (dir / "b" / "sh").string(), "[]", "shell", "null", false),
                    entry("pwsh", "PowerShell", (dir / "b" / "pwsh").string(), "[]", "shell", "null", false),
                    entry("python3", "Python 3", (dir / "a" / "python3").string(), "[]", "repl",
                          R"("Python 3.11.2")", false),
                    entry("node", "Node.js", (dir / "b" / "node").string(), "[]", "repl", "null", false)));
    EXPECT_FALSE(std::filesystem::exists(dir / "fish-ran"));
}

// The probes run together: zsh's answers only once bash's has started, which
// probes run one after another (zsh first, in table order) never see.
TEST_F(ShellDiscoveryTest, ProbesRunTogether) {
    const std::string flag = (dir / "bash-started").string();
    // Waits for as long as the flag file is missing, so it can answer only if bash is started
    // while this probe is still open.
    program("a", "zsh", "while [ ! -e " + flag + " ]; do sleep 0.05; done; echo 'zsh 5.9'\n");
    program("a", "bash", "touch " + flag + "; echo 'GNU bash, version 5.2.15'\n");
    std::vector<std::optional<std::string>> versions;
    // bash may well finish first, yet the result must stay in table order with zsh in front.
    for (const auto& s : discover_shells(std::nullopt, (dir / "a").string())) versions.push_back(s.version);
    EXPECT_THAT(versions, ::testing::ElementsAre("zsh 5.9", "GNU bash, version 5.2.15"));
}

TEST_F(ShellDiscoveryTest, TheDefaultIsTheLoginShellsFileName) {
    program("a", "zsh", "echo zsh\n");
    program("a", "fish", "echo fish\n");
    const std::string path = (dir / "a").string();
    struct Case {
        std::optional<std::string> shell;
        const char* expected_default;
    };
    // An unset and an empty login shell both fall back to the first shell found. A path counts
    // only by its file name, so fish in another folder still matches. tcsh is not among the shells
    // found, and then nothing is marked instead of falling back to zsh.
    const Case cases[] = {
        {std::nullopt, "zsh"},
        {std::string(""), "zsh"},
        {std::string("/opt/elsewhere/fish"), "fish"},
        {std::string("/bin/tcsh"), nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> defaults;
        for (const auto& s : discover_shells(c.shell, path))
            if (s.is_default) defaults.push_back(s.id);
        if (c.expected_default)
            EXPECT_THAT(defaults, ::testing::ElementsAre(c.expected_default)) << c.shell.value_or("(unset)");
        else
            EXPECT_THAT(defaults, ::testing::IsEmpty()) << *c.shell;
    }
    // Without a search path there is nothing to look through, and no built-in folder list steps
    // in.
    EXPECT_THAT(discover_shells(std::nullopt, std::nullopt), ::testing::IsEmpty());
}

TEST(ShellBasename, LowerCasedFileName) {
    EXPECT_EQ(basename("/usr/local/bin/BASH"), "bash");
    EXPECT_EQ(basename("zsh"), "zsh");
    // A path that ends in a slash has no file name, so the result is empty.
    EXPECT_EQ(basename("/"), "");
}

}  // namespace
}  // namespace corvane::app::local_shell
