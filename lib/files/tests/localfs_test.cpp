/*
 * Runs the local file operations against the real file system, in fresh temporary directories, and
 * compares the values or the exact error texts they give. The operations come in two forms:
 * coroutines, which the fixture's run() drives to completion on its runtime, and functions ending
 * in _blocking, which are called straight from the test thread. Much of the checking concerns
 * symbolic links: a listing shows them as links, a delete takes the link but spares its target,
 * and a walk below an open folder refuses to pass through one.
 */
#include "files/localfs.hpp"

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "rt/runtime.hpp"
#include "testing/block_on.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;
using corvane::testing::block_on;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using corvane::testing::TempDir;

class LocalFsTest : public ::testing::Test {
protected:
    rt::Runtime runtime{2, 2};
    TempDir dir;
    // Canonical because list_dir reports the resolved path: with a temporary directory that itself
    // lies behind a link, comparing against the raw path would fail. It must stay declared after
    // dir, since members are initialised in declaration order and this one reads dir.
    std::string root = fs::canonical(dir.path()).string();

    // Blocks the test thread until the coroutine has finished on the runtime's executor, then
    // hands back its result.
    template <typename T>
    T run(asio::awaitable<T> op) {
        return corvane::testing::block_on(runtime.executor(), std::move(op));
    }
};

TEST_F(LocalFsTest, ListsEntriesAsTheyAreWithoutFollowingLinks) {
    testing::write_file(dir / "suid", "abc");
    ::chmod((dir / "suid").c_str(), 04755);
    testing::write_file(dir / "old", "");
    // A modification time 100 seconds before the epoch. The listing is expected to give no mtime
    // for it rather than a negative or wrapped number.
    struct utimbuf before_1970 {
        - 100, -100
    };
    ::utime((dir / "old").c_str(), &before_1970);
    fs::create_directory(dir / "sub");
    // Relative targets resolve against the folder holding the link, so this one leads to a real
    // directory and the next one to nothing.
    fs::create_symlink("sub", dir / "link");
    fs::create_symlink("nowhere", dir / "dangling");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    // The byte 0xff cannot occur in valid UTF-8. The listing puts U+FFFD in its place, which is
    // the byte sequence ef bf bd looked up below.
    testing::write_file(dir / "bad\xff", "");

    auto listing = run(localfs::list_dir(root, 20000));
    ASSERT_THAT(listing, Succeeds());
    EXPECT_EQ(listing->path, root);
    EXPECT_EQ(listing->parent, fs::path(root).parent_path().string());
    EXPECT_FALSE(listing->truncated);
    std::map<std::string, FileEntry> by_name;
    for (const auto& e : listing->entries) by_name[e.name] = e;
    // Seven entries were made, so . and .. are not listed. The count is asserted before the
    // lookups because operator[] would quietly insert a default entry for a missing name.
    ASSERT_EQ(by_name.size(), 7u);
    EXPECT_EQ(by_name["suid"].kind, EntryKind::file);
    // The file has mode 04755, yet the set-user-ID bit leaves no trace here: the owner's execute
    // position reads x, where ls would print s.
    EXPECT_EQ(by_name["suid"].perms, "rwxr-xr-x");
    EXPECT_EQ(by_name["suid"].size, 3u);
    EXPECT_TRUE(by_name["suid"].mtime);
    EXPECT_EQ(by_name["old"].mtime, std::nullopt);
    EXPECT_EQ(by_name["sub"].kind, EntryKind::dir);
    EXPECT_EQ(by_name["link"].kind, EntryKind::symlink);
    EXPECT_EQ(by_name["dangling"].kind, EntryKind::symlink);
    EXPECT_EQ(by_name["fifo"].kind, EntryKind::other);
    EXPECT_TRUE(by_name.count("bad\xef\xbf\xbd"));

    // Through a link the target is listed under its own name.
    auto through = run(localfs::list_dir(root + "/link", 20000));
    ASSERT_THAT(through, Succeeds());
    EXPECT_EQ(through->path, root + "/sub");

    // The root has no parent, and it holds more than one entry, so a limit of 1 cuts the listing
    // short.
    auto top = run(localfs::list_dir("/", 1));
    ASSERT_THAT(top, Succeeds());
    EXPECT_EQ(top->parent, std::nullopt);
    EXPECT_EQ(top->entries.size(), 1u);
    EXPECT_TRUE(top->truncated);

    EXPECT_THAT(run(localfs::list_dir(root + "/suid", 10)),
                FailsWith("local list failed for " + root + "/suid: not a directory"));
    // A leading space is part of the path, not trimmed. It makes the path relative and missing,
    // and the message shows two spaces after "for".
    EXPECT_THAT(run(localfs::list_dir(" " + root, 10)),
                FailsWith("local list failed for  " + root + ": No such file or directory (os error 2)"));
}

TEST_F(LocalFsTest, CapsAtTheLimitOnlyWhenMoreIsLeft) {
    for (int i = 0; i < 3; ++i) testing::write_file(dir / std::to_string(i), "");
    // The flag tells whether entries were left out, not whether the limit was reached: three files
    // at a limit of 3 are a complete listing, and a fourth file sets the flag while the count
    // stays at 3.
    auto exact = run(localfs::list_dir(root, 3));
    ASSERT_THAT(exact, Succeeds());
    EXPECT_EQ(exact->entries.size(), 3u);
    EXPECT_FALSE(exact->truncated);
    testing::write_file(dir / "3", "");
    auto over = run(localfs::list_dir(root, 3));
    ASSERT_THAT(over, Succeeds());
    EXPECT_EQ(over->entries.size(), 3u);
    EXPECT_TRUE(over->truncated);
}

TEST_F(LocalFsTest, NoPathListsHome) {
    const char* saved = std::getenv("HOME");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    const std::string old = saved ? saved : "";
    ::setenv("HOME", root.c_str(), 1);
    testing::write_file(dir / "mine", "");
    // An absent path, an empty one and a blank one all stand for the directory named by HOME.
    for (std::optional<std::string> path :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("   ")}) {
        auto listing = run(localfs::list_dir(path, 10));
        ASSERT_THAT(listing, Succeeds());
        EXPECT_EQ(listing->path, root);
    }
    auto roots = run(localfs::roots());
    EXPECT_EQ(localfs::to_json(roots).dump(),
              R"([{"path":")" + root + R"(","label":"Home"},{"path":"/","label":"Filesystem root"}])");
    // HOME belongs to the whole process, so it is put back, or removed if it was not set before.
    // Later tests would otherwise see a directory that no longer exists.
    if (saved)
        ::setenv("HOME", old.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// Two links lead to a folder outside the tree: one is handed to remove directly, the other is met
// deep inside a recursive delete. Both links must go while the file behind them survives.
TEST_F(LocalFsTest, DeleteNeverFollowsALink) {
    TempDir outside;
    testing::write_file(outside / "keep", "keep");
    fs::create_directories(dir / "tree" / "deep");
    testing::write_file(dir / "tree" / "deep" / "f", "x");
    fs::create_directory_symlink(outside.path(), dir / "tree" / "deep" / "out");
    fs::create_directory_symlink(outside.path(), dir / "tolink");

    EXPECT_THAT(run(localfs::remove(root + "/tolink", true)), Succeeds());
    // symlink_status looks at the link itself, so a link left behind would be noticed whatever
    // became of its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tolink")));
    EXPECT_THAT(run(localfs::remove(root + "/tree", false)),
                FailsWith("local delete failed for " + root + "/tree: Directory not empty (os error 39)"));
    EXPECT_THAT(run(localfs::remove(root + "/tree", true)), Succeeds());
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(testing::read_file(outside / "keep"), "keep");
    EXPECT_THAT(
        run(localfs::remove(root + "/missing", false)),
        FailsWith("local delete failed for " + root + "/missing: No such file or directory (os error 2)"));
}

TEST_F(LocalFsTest, MkdirRenameExists) {
    EXPECT_THAT(run(localfs::mkdir(root + "/a")), Succeeds());
    EXPECT_THAT(run(localfs::mkdir(root + "/a")),
                FailsWith("local mkdir failed for " + root + "/a: File exists (os error 17)"));
    EXPECT_THAT(run(localfs::mkdir(root + "/x/y")),
                FailsWith("local mkdir failed for " + root + "/x/y: No such file or directory (os error 2)"));
    // Unlike mkdir, mkdir_all creates the missing parent x and accepts a folder that is already
    // there.
    EXPECT_THAT(run(localfs::mkdir_all(root + "/x/y")), Succeeds());
    EXPECT_THAT(run(localfs::mkdir_all(root + "/x/y")), Succeeds());
    testing::write_file(dir / "from", "new");
    testing::write_file(dir / "to", "old");
    EXPECT_THAT(run(localfs::rename(root + "/from", root + "/to")), Succeeds());
    EXPECT_EQ(testing::read_file(dir / "to"), "new");
    EXPECT_THAT(run(localfs::exists(root + "/to")), corvane::testing::HasValue(true));
    fs::create_symlink("nowhere", dir / "dangling");
    // exists follows the link and finds nothing, whereas is_symlink below examines the link
    // itself.
    EXPECT_THAT(run(localfs::exists(root + "/dangling")), corvane::testing::HasValue(false));
    EXPECT_TRUE(run(localfs::is_symlink(root + "/dangling")));
    EXPECT_FALSE(run(localfs::is_symlink(root + "/to")));
}

TEST_F(LocalFsTest, FoldersBelowAnOpenOneAreMadeAndOpenedNeverThroughALink) {
    TempDir elsewhere;
    fs::create_directories(elsewhere / "b");
    fs::create_directories(dir / "a" / "b");
    testing::write_file(dir / "file", "");
    fs::create_directory_symlink(elsewhere.path(), dir / "link");
    fs::create_symlink("nowhere", dir / "dangling");
    auto top = localfs::open_dir_blocking(root, false);
    ASSERT_THAT(top, Succeeds());

    struct Case {
        const char* name;
        std::expected<bool, std::string> made;  // true: opened; false: a link is there
    };
    // A missing folder is created, an existing one is simply opened, and a link of either sort is
    // a normal result without a folder. A plain file in the way is an error.
    const std::vector<Case> cases{
        {"new", true},
        {"a", true},
        {"link", false},
        {"dangling", false},
        {"file", std::unexpected("local mkdir failed for " + root + "/file: File exists (os error 17)")},
    };
    for (const auto& c : cases) {
        auto made = localfs::make_child_dir_blocking(*top, c.name, root + "/" + c.name);
        // The call has three outcomes: an error, an empty value for a link, or a value holding the
        // open folder. Folding them into a bool or a message lets one comparison cover each case.
        const std::expected<bool, std::string> got = made
                                                         ? std::expected<bool, std::string>(made->has_value())
                                                         : std::unexpected(made.error().message());
        EXPECT_EQ(got, c.made) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    EXPECT_TRUE(fs::is_empty(elsewhere / "b"));

    // A folder the walk made, swapped for a link before it is reopened.
    EXPECT_THAT(localfs::open_beneath_blocking(*top, {"a", "b"}, root + "/a/b"), Succeeds());
    fs::remove_all(dir / "a");
    // The new target also contains a folder b, so a walk that followed links would succeed. The
    // expected error shows that it stops at a.
    fs::create_directory_symlink(elsewhere.path(), dir / "a");
    EXPECT_THAT(localfs::open_beneath_blocking(*top, {"a", "b"}, root + "/a/b"),
                FailsWith("local open failed for " + root + "/a/b: Not a directory (os error 20)"));
}

}  // namespace
}  // namespace corvane::files
