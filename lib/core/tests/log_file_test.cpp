/*
 * Checks the file log from queue to disk, with real files in a temporary folder. Lines carry a
 * time stamp beside their text: LineQueue holds them up to a limit, FileWriter accepts them
 * through push, and DailyFile appends them to the file of a UTC day and deletes old files. The day
 * comes from the time passed in and not from the clock, so the tests can step over midnight at
 * will. DailyFile::open comes first, the opened file is moved into FileWriter::start, and shutdown
 * ends the writing.
 */
#include "core/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace corvane::core::log::detail {
namespace {

using namespace std::chrono;
using corvane::testing::TempDir;
using ::testing::ElementsAre;

// The time is in UTC, as sys_days counts from UTC midnight. Noon as the default keeps a line well
// away from a change of day.
Clock::time_point at(year_month_day date, hours hour = hours(12)) {
    return sys_days(date) + hour;
}

// The two days must follow each other, so that 23:00 on day1 and 00:00 on day2 lie on either side
// of one midnight.
constexpr year_month_day day1 = 2024y / 3 / 30;
constexpr year_month_day day2 = 2024y / 3 / 31;

TEST(LineQueue, DropsLinesWhileFullAndNeverWaits) {
    LineQueue queue(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.try_push({Clock::now(), std::to_string(i)}));
    EXPECT_FALSE(queue.try_push({Clock::now(), "dropped"}));

    std::deque<QueuedLine> out;
    // One call hands over everything held. The asserts here guard the indexing below.
    ASSERT_TRUE(queue.pop_all(out));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].text, "0");
    EXPECT_EQ(out[2].text, "2");

    // Room again once drained.
    EXPECT_TRUE(queue.try_push({Clock::now(), "3"}));
}

TEST(LineQueue, ClosedQueueRefusesLinesButHandsOutWhatItHolds) {
    LineQueue queue(10);
    queue.try_push({Clock::now(), "kept"});
    queue.close();
    EXPECT_FALSE(queue.try_push({Clock::now(), "late"}));
    std::deque<QueuedLine> out;
    ASSERT_TRUE(queue.pop_all(out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "kept");
    out.clear();
    // False means closed and drained, which tells a reader to stop. While lines are left, a closed
    // queue still returns true.
    EXPECT_FALSE(queue.pop_all(out));
}

TEST(LogFileName, IsTheUtcDateOfTheLine) {
    EXPECT_EQ(log_file_name(2024y / 1 / 5), "corvane.2024-01-05.log");
    // 23:30 UTC is still the same UTC day, whatever the local zone says.
    EXPECT_EQ(log_file_name(utc_date(at(day1, hours(23)))), "corvane.2024-03-30.log");
    EXPECT_EQ(log_file_name(utc_date(at(day2, hours(0)))), "corvane.2024-03-31.log");
}

TEST(DailyFile, AppendsToTheDaysFileAndRollsOverOnALaterDay) {
    TempDir dir;
    corvane::testing::write_file(dir / "corvane.2024-03-30.log", "earlier run\n");

    auto file = DailyFile::open(dir.path(), 7, at(day1));
    ASSERT_TRUE(file);
    file->write(at(day1), "a\n");
    file->write(at(day2, hours(0)), "b\n");
    // A line stamped just before midnight that arrives after the rollover stays in the new file.
    file->write(at(day1, hours(23)), "c\n");
    EXPECT_EQ(file->current_path(), dir / "corvane.2024-03-31.log");

    // The file object is still open here, so a written line has to be in the file without waiting
    // for a close.
    EXPECT_EQ(corvane::testing::read_file(dir / "corvane.2024-03-30.log"), "earlier run\na\n");
    EXPECT_EQ(corvane::testing::read_file(dir / "corvane.2024-03-31.log"), "b\nc\n");
}

TEST(DailyFile, CreatesFilesOwnerOnly) {
    TempDir dir;
    auto file = DailyFile::open(dir.path(), 7, at(day1));
    ASSERT_TRUE(file);
    // The mask drops the set-id and sticky bits. What is left must be exactly read and write for
    // the owner, with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(file->current_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(DailyFile, CannotOpenInAMissingFolder) {
    TempDir dir;
    EXPECT_FALSE(DailyFile::open(dir / "missing", 7, at(day1)));
}

// Creates log files oldest first, with strictly increasing modification times
// (the creation clock may not tell files made in the same tick apart).
void make_aged_files(const TempDir& dir, const std::vector<std::string>& oldest_first) {
    // File i gets the time 1000000 + i seconds after the epoch, a second apart and decades in the
    // past, so a file created by the test itself is newer than all of them. The helper returns
    // void because ASSERT_EQ needs that.
    for (std::size_t i = 0; i < oldest_first.size(); ++i) {
        corvane::testing::write_file(dir / oldest_first[i], "old\n");
        const timespec times[2] = {{1000000 + static_cast<time_t>(i), 0},
                                   {1000000 + static_cast<time_t>(i), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / oldest_first[i]).c_str(), times, 0), 0);
    }
}

struct PruneCase {
    // Counts the current day's file too: 7 leaves that file and the six newest others, so the two
    // oldest of eight go. With 9, all eight and the current one fit.
    std::size_t keep;
    std::vector<std::string> expected;  // what is left, besides the current file and non-log files
};

TEST(PruneAtOpen, KeepsTheNewestFilesWithTheCurrentOneIncluded) {
    const std::vector<std::string> eight = {"corvane.2024-01-01.log", "corvane.2024-01-02.log",
                                            "corvane.2024-01-03.log", "corvane.2024-01-04.log",
                                            "corvane.2024-01-05.log", "corvane.2024-01-06.log",
                                            "corvane.2024-01-07.log", "corvane.2024-01-08.log"};
    const PruneCase cases[] = {
        {7, {eight.begin() + 2, eight.end()}},
        {0, {}},  // 0 counts as 1: only the current file
        {1, {}},
        {9, eight},
        {100, eight},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("keep " + std::to_string(c.keep));
        TempDir dir;
        make_aged_files(dir, eight);
        // None of these may be counted or deleted: a foreign name, one with the log prefix but
        // another ending, and a directory whose name has both the prefix and the ending of a log
        // file.
        corvane::testing::write_file(dir / "notes.txt", "not a log\n");
        corvane::testing::write_file(dir / "corvane.toml", "not a log\n");
        std::filesystem::create_directory(dir / "corvane.dir.log");

        auto file = DailyFile::open(dir.path(), c.keep, at(day1));
        ASSERT_TRUE(file);

        std::vector<std::string> expected = c.expected;
        expected.insert(expected.end(),
                        {"corvane.2024-03-30.log", "corvane.dir.log", "corvane.toml", "notes.txt"});
        // The added names break the order, and the comparison with dir.names() depends on it.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(dir.names(), expected);
    }
}

TEST(PruneAtOpen, OrdersByAgeNotByName) {
    TempDir dir;
    // Names run backwards against age: the "latest" name is the oldest file.
    make_aged_files(dir, {"corvane.2024-01-09.log", "corvane.2024-01-05.log", "corvane.2024-01-01.log"});
    auto file = DailyFile::open(dir.path(), 3, at(day1));
    ASSERT_TRUE(file);
    // Three are kept: the current file and the two newest by modification time. The file named
    // 2024-01-09 is the oldest and goes, though its name sorts last.
    EXPECT_THAT(dir.names(),
                ElementsAre("corvane.2024-01-01.log", "corvane.2024-01-05.log", "corvane.2024-03-30.log"));
}

TEST(PruneAtOpen, NeverDeletesTheCurrentDaysFileEvenWhenItIsOldest) {
    TempDir dir;
    make_aged_files(dir, {"corvane.2024-03-30.log", "corvane.2024-01-01.log", "corvane.2024-01-02.log"});
    // The current file takes one of the two places whatever its age, which leaves one for the
    // newest other file, 2024-01-02.
    auto file = DailyFile::open(dir.path(), 2, at(day1));
    ASSERT_TRUE(file);
    EXPECT_THAT(dir.names(), ElementsAre("corvane.2024-01-02.log", "corvane.2024-03-30.log"));
    EXPECT_EQ(corvane::testing::read_file(dir / "corvane.2024-03-30.log"), "old\n");
}

TEST(PruneAtRollover, RunsWhenANewDaysFileIsStarted) {
    TempDir dir;
    make_aged_files(dir, {"corvane.2024-01-01.log", "corvane.2024-01-02.log"});
    // Two old files and the new one make exactly three, so opening deletes nothing. The write for
    // day2 below starts a fourth file, and the oldest, 2024-01-01, has to go.
    auto file = DailyFile::open(dir.path(), 3, at(day1));
    ASSERT_TRUE(file);
    EXPECT_EQ(dir.names().size(), 3u);

    file->write(at(day2), "next day\n");
    EXPECT_THAT(dir.names(),
                ElementsAre("corvane.2024-01-02.log", "corvane.2024-03-30.log", "corvane.2024-03-31.log"));
}

TEST(FileWriter, WritesEveryQueuedLineInOrderBeforeShutdownReturns) {
    TempDir dir;
    auto file = DailyFile::open(dir.path(), 7, at(day1));
    ASSERT_TRUE(file);
    // Taken now, because the file is moved into the writer on the next line.
    const auto path = file->current_path();
    // Room for 100000 lines against 10000 pushed, so no push can fail on a full queue however
    // slowly the lines are written.
    auto writer = FileWriter::start(std::move(*file), 100000);
    ASSERT_TRUE(writer);
    std::string expected;
    for (int i = 0; i < 10000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        ASSERT_TRUE(writer->push({at(day1), line}));
        expected += line;
    }
    writer->shutdown();
    // Compared without EXPECT_EQ's text diff, which is slow on megabytes.
    const std::string written = corvane::testing::read_file(path);
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "lines out of order or altered";
    EXPECT_FALSE(writer->push({at(day1), "after shutdown\n"}));
    // A second shutdown must be harmless and return.
    writer->shutdown();
}

}  // namespace
}  // namespace corvane::core::log::detail
