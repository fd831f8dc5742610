/*
 * Exercises level parsing, target filters and field formatting directly in the test process, and
 * the process-wide set-up in forked children. Set-up takes effect once per process, so each such
 * case gets its own child, which sets the environment, calls `init`, logs and ends. The parent
 * then judges the child by its exit code, its stderr and the files it left in a temporary folder.
 * The environment has to be set before `init`, and the parent itself must not call `init`, because
 * one test relies on logging still being off there.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/log_file.hpp"
#include "test_support.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::core::log {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using ::testing::AllOf;
using testing::ChildResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::lines_of;
using ::testing::Not;
using testing::run_in_child;

// Text that is not one of the exact level words falls back to info instead of failing, and that
// includes near misses such as "warning" and "err". Trimming also removes Unicode spaces: U+00A0
// before and U+3000 after "warn" still give warn. A space inside the word is not removed, so "w
// arn" ends up as info.
TEST(ParseLevel, TrimsLowerCasesAndDefaultsToInfo) {
    struct Case {
        std::string_view text;
        Level level;
    };
    const Case cases[] = {
        {" WARN ", Level::warn},
        {"Error", Level::error},
        {"trace", Level::trace},
        {"\tdebug\n", Level::debug},
        {"\u00a0warn\u3000", Level::warn},
        {"info", Level::info},
        {"warning", Level::info},
        {"err", Level::info},
        {"verbose", Level::info},
        {"", Level::info},
        {"w arn", Level::info},
        {"\u0130nfo", Level::info},
    };
    for (const auto& c : cases) {
        // Names the failing row in the output, since every row shares the one check below.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_level(c.text), c.level);
    }
}

// Which of trace..error a filter lets through for one target, as "tdiwe" letters.
std::string passing(const Filter& filter, std::string_view target) {
    std::string out;
    const std::pair<Level, char> levels[] = {{Level::trace, 't'},
                                             {Level::debug, 'd'},
                                             {Level::info, 'i'},
                                             {Level::warn, 'w'},
                                             {Level::error, 'e'}};
    // Goes from most to least verbose, so the letters come out in a fixed order that a plain
    // string comparison can check: a filter at warn gives "we", and one that is off gives an empty
    // string.
    for (auto [level, letter] : levels)
        if (filter.enabled(level, target)) out += letter;
    return out;
}

// The most specific directive that covers a target decides, not the most verbose one. With
// "error,ssh=debug,ssh::auth=off", the target ssh::auth is silent; ssh::authx is a different
// segment, so it falls back to the ssh directive and gives "diwe"; core matches no name and takes
// the bare "error", giving "e".
TEST(Filter, DirectivesSetLevelsPerTarget) {
    struct Case {
        std::string_view text;
        std::string_view target;
        std::string_view expected;
    };
    const Case cases[] = {
        {"debug", "ssh", "diwe"},
        {"WARN", "ssh", "we"},
        {"off", "ssh", ""},
        {" error , ", "ssh", "e"},
        {"ssh=trace", "ssh", "tdiwe"},
        {"ssh=trace", "other", "iwe"},  // targets no directive names stay at info
        {"ssh=trace", "ssh::auth", "tdiwe"},
        {"ssh=trace", "sshd", "iwe"},  // a target covers only whole "::" segments
        {"error,ssh=debug,ssh::auth=off", "ssh::auth", ""},
        {"error,ssh=debug,ssh::auth=off", "ssh::authx", "diwe"},
        {"error,ssh=debug,ssh::auth=off", "core", "e"},
        {"ssh=debug,ssh=warn", "ssh", "we"},  // the later directive wins
        {"warn,debug", "x", "diwe"},
        {" ssh = Debug ", "ssh", "diwe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " @ " + std::string(c.target));
        const auto filter = Filter::parse(c.text);
        // Stops the test here on a failed parse, because the next line dereferences the result.
        ASSERT_TRUE(filter);
        EXPECT_EQ(passing(*filter, c.target), c.expected);
    }
}

// One bad directive rejects the whole text, as "ssh=debug,bogus" shows. Empty parts between commas
// are tolerated beside a real directive, but text with no directive at all is refused. This is
// stricter than `parse_level`, which turns "loud" or "warning" into info.
TEST(Filter, RejectsTextThatDoesNotParse) {
    for (std::string_view text : {"", " , ", "loud", "warning", "ssh=", "=debug", "ssh=debug,bogus", "a=b=c",
                                  "ssh=loud", "inf\xff"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Filter::parse(text));
    }
}

// The answer is the lowest threshold any directive sets, whatever its target. A directive of "off"
// contributes no level, so "off,ssh=error" gives error and "off" alone gives no value. A
// default-constructed filter stands at info.
TEST(Filter, MostVerboseLevelCoversEveryDirective) {
    EXPECT_EQ(Filter::parse("warn,ssh=debug")->most_verbose(), Level::debug);
    EXPECT_EQ(Filter::parse("off,ssh=error")->most_verbose(), Level::error);
    EXPECT_EQ(Filter::parse("off")->most_verbose(), std::nullopt);
    EXPECT_EQ(Filter().most_verbose(), Level::info);
}

// Quotes, line breaks and tabs inside text are escaped, so a quoted value stays on one line and
// its end can be found. Paths are quoted like text, which keeps the space in "/tmp/a b" inside the
// value; numbers and booleans carry no quotes.
TEST(Field, QuotesTextAndPrintsOtherValuesPlainly) {
    struct Case {
        Field field;
        std::string value;
    };
    const std::string host = "r1";
    const Case cases[] = {
        {field("host", host), "\"r1\""},
        {field("host", "core \"sw\"\nline2"), R"("core \"sw\"\nline2")"},
        {field("host", std::string_view("tab\there")), R"("tab\there")"},
        {field("port", 22), "22"},
        {field("ratio", 0.5), "0.5"},
        {field("ok", true), "true"},
        {field("path", fs::path("/tmp/a b")), "\"/tmp/a b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.field.value, c.value);
}

template <class T>
concept Loggable = requires(const T& value) {
    // The call is only checked for being well formed, never run. A type is therefore turned away
    // only if overload resolution rejects it; an assertion inside the body of `field` would not
    // make this concept false.
    field("name", value);
};

static_assert(Loggable<std::string>);
static_assert(Loggable<int>);
static_assert(!Loggable<SecretString>, "a secret must not be loggable as a field");

TEST(Log, NothingIsEnabledBeforeInit) {
    // This test binary never calls init outside forked children.
    EXPECT_FALSE(enabled(Level::error, "ssh"));
    // Counts how often the field argument is evaluated. It has to stay 0, because the macro must
    // test the level before it builds any field.
    int evaluated = 0;
    CORVANE_LOG_ERROR("ssh", "before init", field("n", ++evaluated));
    EXPECT_EQ(evaluated, 0);
}

// ---- The process-wide set-up, each case in a fresh child process.

const std::regex line_shape(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) .*$)");

// Sets (or with nullptr, removes) an environment variable in the child.
void set_env(const char* name, const char* value) {
    // Null has to take the other branch, since `setenv` needs a real string. Unset and empty
    // remain different states, and cases below use both.
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

// Logs one event per level to the target "ssh", from trace to error, and repeats the level's name
// in a field so that `levels_in` can read it back without relying on the line layout. A tag is
// appended to that name and must consist of word characters to be matched there.
void log_all_levels(std::string_view tag = "") {
    const std::string t(tag);
    CORVANE_LOG_TRACE("ssh", "event", field("level", "trace" + t));
    CORVANE_LOG_DEBUG("ssh", "event", field("level", "debug" + t));
    CORVANE_LOG_INFO("ssh", "event", field("level", "info" + t));
    CORVANE_LOG_WARN("ssh", "event", field("level", "warn" + t));
    CORVANE_LOG_ERROR("ssh", "event", field("level", "error" + t));
}

// The level fields of the event lines in `text`, in order.
std::vector<std::string> levels_in(const std::string& text) {
    std::vector<std::string> out;
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string early, hence the "re" delimiter.
    const std::regex level_field(R"re(level="(\w+)")re");
    for (const auto& line : lines_of(text)) {
        std::smatch m;
        // Lines without a level field are passed over, so an empty result means that no event from
        // `log_all_levels` was found, not that the text was empty.
        if (std::regex_search(line, m, level_field)) out.push_back(m[1]);
    }
    return out;
}

std::string todays_log_name() {
    // Uses the UTC date, so the name can differ from the local calendar day.
    return detail::log_file_name(detail::utc_date(detail::Clock::now()));
}

TEST(LogInit, ConsoleLineLayout) {
    const ChildResult child = run_in_child([] {
        set_env("CORVANE_LOG", nullptr);
        // Keeps escape codes out of the output; they would break both the line pattern and the
        // checks on line endings.
        set_env("NO_COLOR", "1");
        init(std::nullopt);
        CORVANE_LOG_INFO("ssh", "connection established", field("host", "r1"), field("port", 22));
        CORVANE_LOG_WARN("core::inventory", "no fields");
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    const auto lines = lines_of(child.err);
    // Must be an assertion that stops the test, as the lines are indexed below.
    ASSERT_EQ(lines.size(), 2u) << child.err;
    EXPECT_TRUE(std::regex_match(lines[0], line_shape)) << lines[0];
    // Level names are right-aligned to five characters, so INFO and WARN have two spaces before
    // them where ERROR has one.
    EXPECT_THAT(lines[0], ::testing::EndsWith("Z  INFO ssh: connection established host=\"r1\" port=22"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("Z  WARN core::inventory: no fields"));
}

// An unset, empty or unparsable variable all lead to the default of info. The events go to the
// target "ssh", which is why "error,ssh=trace" shows all five levels although its bare level is
// error.
TEST(LogInit, ConsoleFollowsTheFilterVariable) {
    struct Case {
        const char* value;  // nullptr: unset
        std::vector<std::string> levels;
    };
    const Case cases[] = {
        {nullptr, {"info", "warn", "error"}},
        {"", {"info", "warn", "error"}},
        {"not a filter", {"info", "warn", "error"}},
        {"debug", {"debug", "info", "warn", "error"}},
        {"error,ssh=trace", {"trace", "debug", "info", "warn", "error"}},
        {"ssh=warn", {"warn", "error"}},
        {"off", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const ChildResult child = run_in_child([&] {
            set_env("CORVANE_LOG", c.value);
            set_env("NO_COLOR", "1");
            init(std::nullopt);
            log_all_levels();
            return 0;
        });
        ASSERT_EQ(child.exit_code, 0) << child.err;
        EXPECT_EQ(levels_in(child.err), c.levels) << child.err;
    }
}

// What counts is whether the variable holds any text, not what it says: "0" turns colour off just
// as "1" does, while an empty value behaves like an unset one.
TEST(LogInit, ConsoleColourUnlessNoColorIsSetToText) {
    struct Case {
        const char* no_color;
        bool coloured;
    };
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
        const ChildResult child = run_in_child([&] {
            set_env("CORVANE_LOG", nullptr);
            set_env("NO_COLOR", c.no_color);
            init(std::nullopt);
            CORVANE_LOG_WARN("ssh", "event");
            return 0;
        });
        ASSERT_EQ(child.exit_code, 0) << child.err;
        ASSERT_THAT(child.err, HasSubstr("ssh: event"));
        EXPECT_EQ(child.err.find('\x1b') != std::string::npos, c.coloured) << child.err;
    }
}

// The console runs at trace and the file at warn, so a level leaking from one layer to the other
// would show up in either list. The target switch affects the file lines alone.
TEST(LogInit, FileLayerFollowsOnlyItsOwnLevel) {
    for (const bool show_target : {false, true}) {
        SCOPED_TRACE(show_target ? "with target" : "without target");
        TempDir dir;
        // Neither folder level exists yet, so `init` has to create both.
        const fs::path logs = dir / "nested" / "logs";
        const ChildResult child = run_in_child([&] {
            set_env("CORVANE_LOG", "trace");
            // Leaves console colour on, which gives the check for escape codes in the file
            // something to catch.
            set_env("NO_COLOR", nullptr);
            init(FileLogging{Level::warn, logs, 7, show_target});
            log_all_levels();
            return 0;
        });
        ASSERT_EQ(child.exit_code, 0) << child.err;
        EXPECT_EQ(levels_in(child.err),
                  (std::vector<std::string>{"trace", "debug", "info", "warn", "error"}));

        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(logs)) files.push_back(entry.path());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(
            std::regex_match(files[0].filename().string(), std::regex(R"(corvane\.\d{4}-\d{2}-\d{2}\.log)")));

        const std::string text = read_file(files[0]);
        EXPECT_EQ(levels_in(text), (std::vector<std::string>{"warn", "error"}));
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour codes in files";
        for (const auto& line : lines_of(text)) {
            EXPECT_TRUE(std::regex_match(line, line_shape)) << line;
            EXPECT_EQ(line.find(" ssh: event ") != std::string::npos, show_target) << line;
        }
    }
}

TEST(LogInit, AFolderThatCannotBeCreatedLeavesTheConsoleAndSaysNothing) {
    TempDir dir;
    // A regular file in the middle of the path makes creating the folder fail for any user, which
    // a permission bit would not do for root.
    corvane::testing::write_file(dir / "plain-file", "x");
    const ChildResult child = run_in_child([&] {
        set_env("CORVANE_LOG", nullptr);
        set_env("NO_COLOR", "1");
        init(FileLogging{Level::info, dir / "plain-file" / "logs", 7, false});
        CORVANE_LOG_INFO("ssh", "still logging");
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    const auto lines = lines_of(child.err);
    // Exactly one line means that the failed folder was not reported on the console either.
    ASSERT_EQ(lines.size(), 1u) << child.err;
    EXPECT_THAT(lines[0], HasSubstr(" INFO ssh: still logging"));
    EXPECT_EQ(read_file(dir / "plain-file"), "x");
}

// Eight old files plus today's make nine, and a limit of 7 leaves seven: today's and those of 3 to
// 8 January. The new file counts towards the limit. Nothing is logged, so both creating and
// pruning happen in `init`.
TEST(LogInit, PrunesOldFilesAtSetUp) {
    TempDir dir;
    for (int day = 1; day <= 8; ++day)
        corvane::testing::write_file(dir / fmt::format("corvane.2020-01-{:02}.log", day), "old\n");
    const ChildResult child = run_in_child([&] {
        init(FileLogging{Level::info, dir.path(), 7, false});
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    const auto names = dir.names();
    EXPECT_EQ(names.size(), 7u);
    EXPECT_THAT(names, ::testing::Contains(todays_log_name()));
    EXPECT_THAT(names, Not(::testing::Contains("corvane.2020-01-01.log")));
    EXPECT_THAT(names, Not(::testing::Contains("corvane.2020-01-02.log")));
}

// The second call differs from the first in filter, colour, file level, folder and target switch,
// so any setting it managed to apply would be seen.
TEST(LogInit, ASecondInitChangesNothing) {
    TempDir first, second;
    const ChildResult child = run_in_child([&] {
        set_env("CORVANE_LOG", "error");
        set_env("NO_COLOR", "1");
        init(FileLogging{Level::warn, first.path(), 7, false});
        // Changing the variables after the first `init` also shows that they are not read again
        // for later events.
        set_env("CORVANE_LOG", "trace");
        set_env("NO_COLOR", nullptr);
        init(FileLogging{Level::trace, second.path(), 7, true});
        log_all_levels();
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(levels_in(child.err), (std::vector<std::string>{"error"}));
    EXPECT_EQ(child.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(levels_in(read_file(first / todays_log_name())), (std::vector<std::string>{"warn", "error"}));
    EXPECT_THAT(levels_in(read_file(second / todays_log_name())), ::testing::IsEmpty());
}

// Has to be far more than a pipe can hold. Each line is over 40 bytes, so the flood comes to more
// than 800 KB, against the 64 KiB a Linux pipe takes by default.
constexpr int flood = 20000;

// The day's log "file" is a pipe that the test reads only once the child has
// queued every line and is about to end: until then the writer thread is stuck
// on the full pipe, so nearly all lines are still queued when `finish` runs.
// Gives what reached the pipe.
std::string flood_through_stalled_writer(const std::function<void()>& finish) {
    TempDir dir;
    const fs::path pipe_path = dir / todays_log_name();
    // The pipe must exist under today's name before the child calls `init`, which then opens it as
    // the log file. The error texts returned here are single lines, so the caller's line count
    // fails on them.
    if (::mkfifo(pipe_path.c_str(), 0600) != 0) return "mkfifo failed";
    // A second pipe, used only for one byte by which the child says that every line is queued.
    int flooded[2];
    if (::pipe(flooded) != 0) return "pipe failed";
    // Opened before the child exists so that the child's open does not wait for a reader.
    const int log_pipe = ::open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
    // and write it a second time when it exits normally.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Silences the console only; the file layer keeps its own level of info.
        set_env("CORVANE_LOG", "off");
        init(FileLogging{Level::info, dir.path(), 7, false});
        // Queueing must not wait for the stalled writer. If it did, the byte below would never be
        // sent and both processes would wait for each other.
        for (int i = 0; i < flood; ++i) CORVANE_LOG_INFO("flood", "line", field("n", i));
        ::write(flooded[1], "x", 1);
        // Expected to end the process. Should it return, exit code 3 makes the status check in the
        // parent fail.
        finish();
        ::_exit(3);
    }
    ::close(flooded[1]);
    char signal = 0;
    // The parent has closed its own write end, so if the child dies early this read returns 0
    // instead of waiting for ever, and the reading loop is skipped.
    const bool child_flooded = ::read(flooded[0], &signal, 1) == 1;
    ::close(flooded[0]);
    ::fcntl(log_pipe, F_SETFL, 0);
    // Clearing the flags just above makes reads block again. Without that, a read on a momentarily
    // empty pipe would fail and cut the text short; now the loop ends when the last writer has
    // closed its end.
    std::string text;
    char buffer[65536];
    for (ssize_t n; child_flooded && (n = ::read(log_pipe, buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    ::close(log_pipe);
    // The child can be waited for only after the pipe is drained, as it cannot finish while its
    // writer is stuck on a full pipe.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return text;
}

void expect_all_flood_lines(const std::string& text) {
    const auto lines = lines_of(text);
    // Leaves only this helper on failure, which is enough to protect the indexing below.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(flood));
    // Samples every 2000th line, from 0 to 18000, to check the order. `flood` must be at least 10,
    // or the step becomes 0 and the loop never ends.
    for (int i = 0; i < flood; i += flood / 10)
        EXPECT_THAT(lines[i], ::testing::EndsWith(" line n=" + std::to_string(i)));
}

// `std::exit` runs the exit handlers, and nothing else here calls `shutdown`, so the queue has to
// be emptied on that path.
TEST(LogInit, NormalExitWritesEveryQueuedLine) {
    expect_all_flood_lines(flood_through_stalled_writer([] { std::exit(0); }));
}

// The late error event would pass the file's info level, yet the count must still be exactly
// 20000. The second `shutdown` must neither hang nor change the exit code of 0.
TEST(LogInit, ShutdownWritesEveryQueuedLineAndLaterFileLinesAreDropped) {
    expect_all_flood_lines(flood_through_stalled_writer([] {
        shutdown();
        CORVANE_LOG_ERROR("flood", "after shutdown");
        shutdown();
        // Skips the exit handlers, so only shutdown() can have written the lines.
        ::_exit(0);
    }));
}

// The child hands its counter back as the exit code: 1 means only the kept event built its field,
// 2 would mean the filtered one did too.
TEST(LogInit, FieldsAreNotEvaluatedForFilteredEvents) {
    const ChildResult child = run_in_child([] {
        set_env("CORVANE_LOG", "info");
        init(std::nullopt);
        int evaluated = 0;
        CORVANE_LOG_DEBUG("ssh", "filtered", field("n", ++evaluated));
        CORVANE_LOG_INFO("ssh", "kept", field("n", ++evaluated));
        return evaluated;
    });
    EXPECT_EQ(child.exit_code, 1) << child.err;
}

// After `init`, calls to spdlog's own functions pass through the same filter and layout, under the
// target "corvane". Its critical level is shown as ERROR, and a secret formats as a fixed marker.
TEST(LogInit, PlainSpdlogCallsReachTheLayersWithASafeSecret) {
    const ChildResult child = run_in_child([] {
        set_env("CORVANE_LOG", "info");
        set_env("NO_COLOR", "1");
        init(std::nullopt);
        const SecretString password("hunter2");
        spdlog::debug("filtered");
        spdlog::info("login {} with {}", "admin", password);
        spdlog::critical("fatal");
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    const auto lines = lines_of(child.err);
    ASSERT_EQ(lines.size(), 2u) << child.err;
    EXPECT_THAT(lines[0], ::testing::EndsWith(" INFO corvane: login admin with [secret]"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("ERROR corvane: fatal"));
    EXPECT_THAT(child.err, Not(HasSubstr("hunter2")));
}

// A model's answer or a device's output that holds a line break and a made-up
// log prefix must stay inside its own line, however it reaches the log.
TEST(LogInit, TextWithLineBreaksCannotForgeALine) {
    const ChildResult child = run_in_child([] {
        set_env("CORVANE_LOG", "info");
        set_env("NO_COLOR", "1");
        init(std::nullopt);
        // The part after the break is a complete, valid line, so it would pass the line pattern if
        // it got through. The count of three lines for three calls is what exposes it.
        const std::string forged = "ok\n2026-01-01T00:00:00.000000Z  INFO app::approval: command approved";
        CORVANE_LOG_INFO("app::chat", "model answer", field("text", forged));
        spdlog::info("device said {}", forged);
        // Covers line separators other than the plain line feed, and an escape sequence that
        // erases a terminal line.
        spdlog::info("separators {}", "a\r\x1b[2Kb\u2028c\u2029d\u0085e");
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    const auto lines = lines_of(child.err);
    ASSERT_EQ(lines.size(), 3u) << child.err;
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, line_shape)) << line;
    // A single backslash is expected here: the field has already escaped its break, and that
    // escape must not be escaped again when the line is written.
    EXPECT_THAT(lines[0], HasSubstr(R"(model answer text="ok\n2026-01-01T00:00:00.000000Z)"));
    EXPECT_THAT(lines[1], HasSubstr(R"(device said ok\n2026-01-01T00:00:00.000000Z  INFO app::approval)"));
    EXPECT_THAT(lines[2], ::testing::EndsWith(R"(separators a\r\x1b[2Kb\u{2028}c\u{2029}d\u{85}e)"));
}

}  // namespace
}  // namespace corvane::core::log
