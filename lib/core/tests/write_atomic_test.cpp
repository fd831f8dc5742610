/*
 * Tests a file writer that fills a temporary file in the target's folder and then renames it over
 * the target. The success tests look at the content, the permission bits and the names left in the
 * folder, where a forgotten temporary file would show up. The failure tests stop the writer at
 * successive stages, from finding the parent folder to the final rename, and compare the message,
 * which names the path that stage was working on.
 */
#include "core/inventory/write_atomic.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::core::inventory {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::read_file;
using corvane::testing::Succeeds;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Describes a symbolic link itself and not the file it points to. The mask keeps the nine read,
// write and execute bits and drops set-id and sticky bits.
fs::perms mode_of(const fs::path& path) {
    return fs::symlink_status(path).permissions() & fs::perms::all;
}

constexpr fs::perms owner_rw = fs::perms::owner_read | fs::perms::owner_write;

// Puts a backslash before each regex metacharacter, so that a folder such as /tmp/a.b becomes
// /tmp/a\.b and matches only itself. The file name is .tmp plus six letters or digits.
std::string tmp_name_pattern(const std::string& folder) {
    return std::regex_replace(folder, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
           R"(/\.tmp[A-Za-z0-9]{6})";
}

TEST(WriteAtomic, CreatesTheFolderChainAndAnOwnerOnlyFile) {
    TempDir dir;
    // Neither a nor b exists yet, so the writer has to create both levels.
    const fs::path target = dir / "a" / "b" / "corvane.toml";
    ASSERT_THAT(write_atomic(target, "[[device]]\nid = \"r1\"\n"), Succeeds());
    EXPECT_EQ(read_file(target), "[[device]]\nid = \"r1\"\n");
    EXPECT_EQ(mode_of(target), owner_rw);
    // No temporary file is left next to it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "a" / "b"))
        names.push_back(entry.path().filename());
    EXPECT_THAT(names, ElementsAre("corvane.toml"));
}

TEST(WriteAtomic, ReplacesAnExistingFileAndItsMode) {
    TempDir dir;
    const fs::path target = dir / "corvane.toml";
    // The old text is longer on purpose: overwriting in place without truncating would leave its
    // tail behind.
    write_file(target, "old content that is longer than the new one\n");
    // This is mode 0744; the result must be 0600, so the old mode is not carried over.
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ASSERT_THAT(write_atomic(target, "new\n"), Succeeds());
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(mode_of(target), owner_rw);
    EXPECT_THAT(dir.names(), ElementsAre("corvane.toml"));
}

TEST(WriteAtomic, ReplacesASymbolicLinkInsteadOfFollowingIt) {
    TempDir dir;
    write_file(dir / "elsewhere.toml", "linked\n");
    fs::create_symlink(dir / "elsewhere.toml", dir / "corvane.toml");
    ASSERT_THAT(write_atomic(dir / "corvane.toml", "replaced\n"), Succeeds());
    // symlink_status matters here, because a check that follows links would also accept a link to
    // a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "corvane.toml")));
    EXPECT_EQ(mode_of(dir / "corvane.toml"), owner_rw);
    EXPECT_EQ(read_file(dir / "corvane.toml"), "replaced\n");
    EXPECT_EQ(read_file(dir / "elsewhere.toml"), "linked\n");
}

TEST(WriteAtomic, WritesEmptyAndBinaryContentAsGiven) {
    TempDir dir;
    // The length is given because the data begins with a NUL, where a plain literal would end at
    // once.
    const std::string binary("\0\xff\r\n\0", 5);
    // The three contents go to the same name in turn, so the second and third also replace a file.
    // The last one is 3 MiB.
    for (const std::string& bytes : {std::string(), binary, std::string(3 << 20, 'z')}) {
        ASSERT_THAT(write_atomic(dir / "f", bytes), Succeeds());
        EXPECT_EQ(read_file(dir / "f"), bytes);
    }
}

TEST(WriteAtomic, ABareFileNameUsesTheWorkingDirectory) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    const auto result = write_atomic("corvane.toml", "here\n");
    // The working directory belongs to the whole process. It is restored before the assertion,
    // which may leave the test early while the folder is about to be removed.
    fs::current_path(previous);
    ASSERT_THAT(result, Succeeds());
    EXPECT_EQ(read_file(dir / "corvane.toml"), "here\n");
    EXPECT_THAT(dir.names(), ElementsAre("corvane.toml"));
}

TEST(WriteAtomic, APathWithoutAParentFolderIsRefused) {
    // In std::filesystem the parent of "/" is "/" itself, while the parent of an empty path is
    // empty, so these are two different cases.
    for (const char* path : {"", "/"}) {
        SCOPED_TRACE(path);
        const auto result = write_atomic(path, "x");
        EXPECT_THAT(result, FailsWith(std::string("io error reading ") + path +
                                      ": inventory path has no parent directory"));
        // Stops the test on an unexpected success, because a result that holds a value has no
        // error to read.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), InventoryErrorKind::Io);
        EXPECT_EQ(std::get<InventoryError::Io>(result.error().payload()).code, std::errc::invalid_argument);
    }
}

TEST(WriteAtomic, AFolderThatCannotBeCreatedIsNamed) {
    TempDir dir;
    // A regular file in the middle of the path stops folder creation for every user, root
    // included.
    write_file(dir / "plain-file", "x");
    const fs::path folder = dir / "plain-file" / "sub";
    EXPECT_THAT(write_atomic(folder / "corvane.toml", "x"),
                FailsWith("io error reading " + folder.string() + ": Not a directory"));
    EXPECT_EQ(read_file(dir / "plain-file"), "x");
}

// Root ignores permission bits, so a chmod-ed folder would not fail here;
// sysfs refuses new files to everyone, root included.
TEST(WriteAtomic, AFolderWhereNoFileCanBeCreatedNamesTheFolderAndTheTemporaryPath) {
    const fs::path folder = "/sys/kernel";
    if (!fs::is_directory(folder)) GTEST_SKIP() << folder << " is not available on this machine";
    const auto result = write_atomic(folder / "corvane-test.toml", "x");
    // The reason is matched loosely, as any run of letters and spaces, while the folder and the
    // temporary name must fit exactly.
    EXPECT_THAT(result, FailsWith(MatchesRegex("io error reading /sys/kernel: [A-Za-z ]+ at path \"" +
                                               tmp_name_pattern(folder.string()) + "\"")));
    EXPECT_FALSE(fs::exists(folder / "corvane-test.toml"));
}

TEST(WriteAtomic, AFailedWriteNamesTheTemporaryFileRemovesItAndKeepsTheTarget) {
    TempDir dir;
    const fs::path target = dir / "corvane.toml";
    write_file(target, "old\n");
    // A file-size limit makes write() fail with EFBIG; in a child, so the limit dies with it.
    const auto child = testing::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Going over the limit also raises SIGXFSZ, which would end the child by default; ignoring
        // it first lets the write return an error. The 4096 bytes are far below the 1048576 to be
        // written but leave room for the message, as standard error is a file here too.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto result = write_atomic(target, std::string(1 << 20, 'n'));
        // The exit code carries the verdict to the parent: 1 means the write wrongly succeeded, 0
        // that it failed as planned.
        if (result) return 1;
        // A failed assertion in the child would not reach the parent's test result, so the message
        // travels through standard error and is matched there.
        std::fputs(result.error().message().c_str(), stderr);
        return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << child.err;
    const std::string tmp = tmp_name_pattern(dir.path().string());
    EXPECT_THAT(child.err,
                MatchesRegex("io error reading " + tmp + ": File too large at path \"" + tmp + "\""));
    EXPECT_EQ(read_file(target), "old\n");
    EXPECT_THAT(dir.names(), ElementsAre("corvane.toml"));
}

TEST(WriteAtomic, AFailedRenameNamesTheTargetAndRemovesTheTemporaryFile) {
    TempDir dir;
    const fs::path target = dir / "corvane.toml";
    // A file cannot be renamed over a directory, so everything up to the rename succeeds and only
    // the last step fails.
    fs::create_directory(target);
    write_file(target / "inside", "kept");
    EXPECT_THAT(write_atomic(target, "x"),
                FailsWith("io error reading " + target.string() + ": Is a directory"));
    EXPECT_EQ(read_file(target / "inside"), "kept");
    EXPECT_THAT(dir.names(), ElementsAre("corvane.toml"));
}

TEST(WriteAtomic, ConcurrentWritersEachLeaveACompleteFile) {
    TempDir dir;
    const fs::path target = dir / "corvane.toml";
    std::vector<std::string> payloads;
    // Each payload is 64 KiB of a single letter, so a file mixed from two writers would equal none
    // of them.
    for (char c = 'a'; c < 'a' + 8; ++c) payloads.push_back(std::string(64 * 1024, c));

    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (const auto& payload : payloads)
        threads.emplace_back([&] {
            // Eight threads with 20 writes each make 160 replacements of one target. The payload
            // is captured by reference, which holds because the vector stays unchanged until the
            // threads are joined.
            for (int i = 0; i < 20; ++i)
                if (!write_atomic(target, payload)) ++failures;
        });
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures, 0);
    // Any writer may come last, so the file only has to equal one whole payload.
    EXPECT_THAT(payloads, ::testing::Contains(read_file(target)));
    EXPECT_THAT(dir.names(), ElementsAre("corvane.toml"));
}

}  // namespace
}  // namespace corvane::core::inventory
