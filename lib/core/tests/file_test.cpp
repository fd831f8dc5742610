/*
 * Tests bounded reading, opening by name inside a folder, and atomic replacement against real file
 * system objects in temporary folders. FIFOs, sockets, devices, folders and links are put where a
 * file is expected, and the failing step is compared as well as the failure itself. The
 * replacement tests also look at what remains afterwards: the old object must still be there and
 * no temporary file may be left.
 */
#include "core/file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::core {
namespace {

using corvane::testing::FailsWithKind;
using corvane::testing::HasValue;
using corvane::testing::read_file;
using corvane::testing::Succeeds;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using ::testing::Eq;
using ::testing::HasSubstr;

constexpr std::uint64_t limit = 64;

struct PathKind {
    const char* name;
    // Makes the path to read inside the folder; returns it.
    std::function<std::filesystem::path(const TempDir&)> make;
    // The step at which read_bounded must give up: opening the path, finding that it is not a
    // regular file, or finding it too large.
    FileStep step;
};

// Every kind of path a user can leave where a file is expected: each is
// refused at once, without blocking and without reading past the limit.
TEST(ReadBounded, RefusesWhatIsNotASmallRegularFile) {
    const PathKind cases[] = {
        {"fifo",
         [](const TempDir& d) {
             // A plain blocking open of a FIFO for reading waits until a writer comes. None ever
             // does here, so a reader that opened it that way would hang the test.
             auto p = d / "fifo";
             ::mkfifo(p.c_str(), 0600);
             return p;
         },
         FileStep::not_regular},
        {"dev zero", [](const TempDir&) { return std::filesystem::path("/dev/zero"); },
         FileStep::not_regular},
        {"symlink to dev zero",
         [](const TempDir& d) {
             // The expected step is not_regular and not open: read_bounded follows the link and
             // judges what it leads to, unlike open_regular_at below.
             auto p = d / "zero";
             std::filesystem::create_symlink("/dev/zero", p);
             return p;
         },
         FileStep::not_regular},
        {"folder",
         [](const TempDir& d) {
             auto p = d / "dir";
             std::filesystem::create_directory(p);
             return p;
         },
         FileStep::not_regular},
        {"socket",
         [](const TempDir& d) {
             // Binding creates the socket's entry in the folder, and it stays after the descriptor
             // is closed. Linux refuses to open such an entry, so this case fails at open, before
             // the file type can be looked at.
             auto p = d / "sock";
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             // sun_path is a short fixed array, so the copy is bounded by its size and always
             // terminated.
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
             ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
             ::close(fd);
             return p;
         },
         FileStep::open},
        {"dangling symlink",
         [](const TempDir& d) {
             // The link itself exists but its target does not, so opening fails as for a missing
             // file.
             auto p = d / "dangling";
             std::filesystem::create_symlink(d / "missing", p);
             return p;
         },
         FileStep::open},
        {"missing", [](const TempDir& d) { return d / "missing"; }, FileStep::open},
        {"over the limit",
         [](const TempDir& d) {
             auto p = d / "big";
             // 65 bytes, one more than allowed; a file of exactly 64 is accepted in a later test.
             write_file(p, std::string(limit + 1, 'x'));
             return p;
         },
         FileStep::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = c.make(dir);
        EXPECT_THAT(read_bounded(path, limit), FailsWithKind(c.step));
    }
}

// Inside an open folder: a link in the name's place is refused, even one to
// a regular file, since a walk must never leave the folder it was given.
TEST(OpenRegularAt, OpensOnlyARegularFileOfThatFolder) {
    TempDir dir;
    write_file(dir / "file", "x");
    std::filesystem::create_symlink(dir / "file", dir / "link");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    std::filesystem::create_directory(dir / "sub");
    // The names below are looked up relative to this descriptor, so it has to stay open for the
    // whole test. O_DIRECTORY makes the open fail if the path is not a folder.
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);

    EXPECT_THAT(open_regular_at(folder.get(), "file"), Succeeds());
    // An errc of 0 means the system error is not compared, as for the cases that open well but
    // have the wrong type.
    const struct {
        const char* name;
        FileStep step;
        int errc;
    } refused[] = {
        {"link", FileStep::open, ELOOP},
        {"fifo", FileStep::not_regular, 0},
        {"sub", FileStep::not_regular, 0},
        {"missing", FileStep::open, ENOENT},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto got = open_regular_at(folder.get(), c.name);
        ASSERT_FALSE(got);
        // ELOOP is what an open with O_NOFOLLOW reports for a symlink. The link's target is the
        // very file opened successfully above, so the refusal is due to the link alone.
        EXPECT_EQ(got.error().step, c.step);
        if (c.errc != 0) {
            EXPECT_EQ(got.error().errc.value(), c.errc);
        }
    }
}

TEST(ReadBounded, ReadsUpToTheLimitExactly) {
    TempDir dir;
    // Exactly 64 bytes: the limit is inclusive. An empty file is a valid result and not an error.
    write_file(dir / "at", std::string(limit, 'a'));
    write_file(dir / "empty", "");
    EXPECT_THAT(read_bounded(dir / "at", limit), HasValue(Eq(std::string(limit, 'a'))));
    EXPECT_THAT(read_bounded(dir / "empty", limit), HasValue(Eq("")));
}

TEST(ReadBounded, TooLargeNamesSizeAndLimit) {
    TempDir dir;
    write_file(dir / "big", std::string(100, 'x'));
    auto read = read_bounded(dir / "big", limit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().size, 100u);
    EXPECT_EQ(read.error().limit, limit);
    EXPECT_THAT(read.error().message(), HasSubstr("100 bytes; the limit is 64 bytes"));
}

TEST(ReplaceAtomic, WritesPrivateFileInPrivateNewFolders) {
    TempDir dir;
    // Neither "a" nor "b" exists yet, so the first call has to create both; the second finds the
    // folders and the file in place and replaces the content.
    const auto target = dir / "a" / "b" / "file.toml";
    ASSERT_THAT(replace_atomic(target, "one"), Succeeds());
    ASSERT_THAT(replace_atomic(target, "two"), Succeeds());
    EXPECT_EQ(read_file(target), "two");
    struct stat st {};
    ::stat(target.c_str(), &st);
    // The mask drops the file type bits. Only the owner may have access: read and write on the
    // file, and also search on the folders.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::stat((dir / "a").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ReplaceAtomic, ReplacesASymlinkInsteadOfFollowingIt) {
    TempDir dir;
    write_file(dir / "real", "keep");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    ASSERT_THAT(replace_atomic(dir / "link", "new"), Succeeds());
    // Reading "new" through the link would also work had the link been followed. The unchanged
    // target and the lost link show that the entry itself was replaced.
    EXPECT_EQ(read_file(dir / "real"), "keep");
    EXPECT_EQ(read_file(dir / "link"), "new");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
}

// A FIFO, a device node or a socket where the file should go stays as it is.
TEST(ReplaceAtomic, LeavesWhatIsNotAFileInPlace) {
    TempDir dir;
    // Each function makes its object at the given path and returns whether that worked; the name
    // is also the file name.
    const std::pair<const char*, std::function<bool(const std::filesystem::path&)>> cases[] = {
        {"fifo", [](const auto& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        // Only root may make one; elsewhere the case has nothing to show.
        {"device", [](const auto& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; }},
        {"socket",
         [](const auto& p) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
             const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
             ::close(fd);
             return bound;
         }},
    };
    std::vector<std::string> made;
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        const auto target = dir / name;
        // An object that could not be made is left out of the final list too, so the folder check
        // holds with and without root rights.
        if (!make(target)) continue;
        made.emplace_back(name);
        EXPECT_THAT(replace_atomic(target, "x"), FailsWithKind(FileStep::not_regular));
        struct stat st {};
        // lstat looks at the entry itself. Had the call put its new file there, the entry would
        // now be a regular file.
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
    }
    // No temporary file left behind.
    std::ranges::sort(made);
    // The cases are not in alphabetical order, hence the sort before comparing with the folder's
    // names.
    EXPECT_EQ(dir.names(), made);
}

TEST(ReplaceAtomic, FailureLeavesTargetAndNoTemporaryFile) {
    TempDir dir;
    // A folder where the file should go: the rename fails.
    std::filesystem::create_directories(dir / "target" / "inside");
    // A file cannot be renamed over a folder. The failure comes only at that last step, when the
    // new content has already been written to a temporary file that must then be removed.
    auto replaced = replace_atomic(dir / "target", "x");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind(), FileStep::rename);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"target"});

    // A file where a folder of the chain should be.
    write_file(dir / "plain", "x");
    // "plain" would have to be a folder to hold "f", so the call fails while preparing the
    // folders.
    EXPECT_THAT(replace_atomic(dir / "plain" / "f", "x"), FailsWithKind(FileStep::create_folder));
}

}  // namespace
}  // namespace corvane::core
