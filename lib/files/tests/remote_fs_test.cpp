/*
 * Runs RemoteFs and the SFTP client against a live sftp-server process and checks the outcome
 * through the client, directly on disk, or both, since server and test share a file system. A
 * request goes from RemoteFs through sftp::Client into a byte stream to the server, and the reply
 * returns the same way. A ClosedFlag shared by the watched stream and RemoteFs records the end of
 * a session. Some tests restrict, stop or kill the server, to tell failures of a single request
 * from those that end the session. Where a test needs an unusual stream, it assembles these parts
 * by hand instead of using start_session.
 */
#include "files/remote_fs.hpp"

#include <filesystem>
#include <random>
#include <set>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/tests/sftp_peer.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;
using corvane::testing::block_on;
using corvane::testing::TempDir;
using testing_support::random_bytes;
using testing_support::sftp_server_argv;
using testing_support::SftpPeer;
using testing_support::start_session;

// Creates the remote file, writes the data in slices of piece bytes and closes it. Errors from the
// writer are raw client errors, so classify turns them into a FilesError naming the operation and
// path, while create_write returns one already. The piece size must be above zero or the loop
// would not advance. The path and data are held by value in the coroutine, but fs is a reference
// and must outlive the call.
asio::awaitable<std::expected<void, FilesError>> upload(const RemoteFs& fs, std::string path,
                                                        std::string data, std::size_t piece) {
    auto writer = co_await fs.create_write(path);
    if (!writer) co_return std::unexpected(writer.error());
    for (std::size_t at = 0; at < data.size(); at += piece) {
        // substr shortens the last slice: 131073 bytes in pieces of 131072 go out as 131072 and
        // then 1. Empty data never gets here, so the file is merely created and closed.
        auto w = co_await writer->write(std::string_view(data).substr(at, piece));
        if (!w) co_return std::unexpected(fs.classify("write", path, w.error()));
    }
    // A failed close fails the upload, whereas download below ignores the result of its close
    // because it already has the data.
    auto closed = co_await writer->close();
    if (!closed) co_return std::unexpected(fs.classify("write", path, closed.error()));
    co_return std::expected<void, FilesError>{};
}

// Collects the whole remote file in memory, chunk by chunk, and turns read errors into a
// FilesError as upload does.
asio::awaitable<std::expected<std::string, FilesError>> download(const RemoteFs& fs, std::string path) {
    auto reader = co_await fs.open_read(path);
    if (!reader) co_return std::unexpected(reader.error());
    std::string out;
    for (;;) {
        auto chunk = co_await reader->read();
        if (!chunk) co_return std::unexpected(fs.classify("read", path, chunk.error()));
        // An empty chunk means the end of the file. A file of zero bytes gives it on the first
        // read.
        if (chunk->empty()) break;
        out += *chunk;
    }
    (void)co_await reader->close();
    co_return out;
}

// Gives each test its own runtime and a temporary directory that usually serves as the server's
// home. Servers and sessions are locals of the test body, so they are gone before the runtime they
// run on is destroyed.
class RemoteFsTest : public ::testing::Test {
protected:
    rt::Runtime runtime{2, 2};
    TempDir home;
    std::string root = home.path().string();

    template <typename T>
    T run(asio::awaitable<T> op) {
        return corvane::testing::block_on(runtime.executor(), std::move(op));
    }
};

TEST_F(RemoteFsTest, StartsWithTheServersExtensionsAndLimits) {
    SftpPeer peer(sftp_server_argv(root));
    auto s = start_session(runtime, peer);
    EXPECT_TRUE(s.client->has_posix_rename());
    // Asserted, because the lines below dereference the optional.
    ASSERT_TRUE(s.client->server_limits());
    // OpenSSH reads and writes at most 256 KiB less 1 KiB per request.
    EXPECT_EQ(s.client->read_length(), s.client->server_limits()->max_read);
    // Reads are expected to use the server's full limit, but a write may be smaller, so here the
    // limit is just an upper bound.
    EXPECT_LE(s.client->write_length(), s.client->server_limits()->max_write);
    EXPECT_EQ(run(s.fs->home()), root);
}

TEST_F(RemoteFsTest, ListsKindsSizesAndPermissionsWithoutFollowingLinks) {
    testing::write_file(home / "file", "12345");
    ::chmod((home / "file").c_str(), 0640);
    fs::create_directory(home / "dir");
    fs::create_symlink("file", home / "link");
    fs::create_symlink("nowhere", home / "dangling");
    ::mkfifo((home / "fifo").c_str(), 0600);
    SftpPeer peer(sftp_server_argv(root));
    auto s = start_session(runtime, peer);

    // The doubled slash and the .. make the path differ from root as text, although both name the
    // same directory.
    auto listing = run(s.fs->list_dir(root + "//dir/.."));
    ASSERT_THAT(listing, corvane::testing::Succeeds());
    // The server resolves the path; only the text rules apply to the parent.
    EXPECT_EQ(listing->path, root);
    EXPECT_EQ(listing->parent, path::parent(root));
    EXPECT_FALSE(listing->truncated);
    std::map<std::string, FileEntry> by_name;
    for (const auto& e : listing->entries) by_name[e.name] = e;
    ASSERT_EQ(by_name.size(), 5u);
    EXPECT_EQ(by_name["file"].kind, EntryKind::file);
    EXPECT_EQ(by_name["file"].size, 5u);
    EXPECT_EQ(by_name["file"].perms, "rw-r-----");
    EXPECT_TRUE(by_name["file"].mtime);
    EXPECT_EQ(by_name["dir"].kind, EntryKind::dir);
    EXPECT_EQ(by_name["link"].kind, EntryKind::symlink);
    // The entry says that it is a link but not where it leads, even though this link has a valid
    // target.
    EXPECT_EQ(by_name["link"].symlink_target, std::nullopt);
    EXPECT_EQ(by_name["dangling"].kind, EntryKind::symlink);
    EXPECT_EQ(by_name["fifo"].kind, EntryKind::other);

    auto top = run(s.fs->list_dir("/"));
    ASSERT_THAT(top, corvane::testing::Succeeds());
    EXPECT_EQ(top->path, "/");
    EXPECT_EQ(top->parent, std::nullopt);

    // list_dir resolves the path first, so a missing directory already fails at that step.
    // read_entries below skips it and fails as a list. The text repeats because the status name is
    // followed by the server's own message, and the two read alike.
    EXPECT_THAT(run(s.fs->list_dir("/no/such/dir")),
                corvane::testing::FailsWith(
                    "remote canonicalize failed for /no/such/dir: No such file: No such file"));
    EXPECT_THAT(
        run(s.fs->read_entries(root + "/file")),
        corvane::testing::FailsWith("remote list failed for " + root + "/file: No such file: No such file"));
}

// Zero padding gives names of equal length, from entry-0000 to entry-0999 for n = 1000, with no
// duplicates.
std::vector<std::string> listing_many_names(std::size_t n) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) names.push_back(fmt::format("entry-{:04}", i));
    return names;
}

TEST_F(RemoteFsTest, ListingCapsAndDropsUnsafeNames) {
    // One directory listing: the files to create, the limit given to the session, and the expected
    // number of entries and truncation flag.
    struct Case {
        std::vector<std::string> names;
        std::size_t cap;
        std::size_t kept;
        bool truncated;
    };
    // In the third case, three of the eight names are refused, for a tab, a backslash and the
    // control character U+0085, which leaves five. In the last case, batches of a hundred put
    // entry 950 about halfway through the tenth batch.
    const Case cases[] = {
        {{"a", "b", "c"}, 3, 3, false},
        {{"a", "b", "c", "d"}, 3, 3, true},
        // Refused names do not count towards the cap.
        {{"a", "tab\there", "back\\slash", "c1\xc2\x85", "b", ".dot", " space", "caf\xc3\xa9"}, 10, 5, false},
        // Many READDIR batches of a hundred, several in flight at once; the
        // cap falls inside a batch while later requests are still unanswered.
        {listing_many_names(1000), 2000, 1000, false},
        {listing_many_names(1000), 950, 950, true},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so files from an earlier one do not add to the count.
        TempDir dir;
        for (const auto& n : c.names) testing::write_file(dir / n, "x");
        SftpPeer peer(sftp_server_argv(dir.path().string()));
        SftpLimits limits;
        limits.max_list_entries = c.cap;
        auto s = start_session(runtime, peer, limits);
        auto got = run(s.fs->read_entries(dir.path().string()));
        ASSERT_THAT(got, corvane::testing::Succeeds());
        EXPECT_EQ(got->entries.size(), c.kept) << c.names.size();
        EXPECT_EQ(got->truncated, c.truncated) << c.names.size();
        std::set<std::string> seen;
        // insert reports false for a name already in the set. That would expose a batch processed
        // twice while several requests are in flight.
        for (const auto& e : got->entries) {
            EXPECT_TRUE(validate_remote_name(e.name)) << e.name;
            EXPECT_TRUE(seen.insert(e.name).second) << "listed twice: " << e.name;
        }
        // Replies to the requests left in flight do not reach the next listing.
        auto again = run(s.fs->read_entries(dir.path().string()));
        ASSERT_THAT(again, corvane::testing::Succeeds());
        EXPECT_EQ(again->entries.size(), c.kept);
    }
}

TEST_F(RemoteFsTest, StatMkdirRemoveAndTheirFailures) {
    testing::write_file(home / "f", "x");
    fs::create_symlink("nowhere", home / "dangling");
    SftpPeer peer(sftp_server_argv(root));
    auto s = start_session(runtime, peer);
    const auto& r = *s.fs;
    using corvane::testing::FailsWith;
    using corvane::testing::HasValue;

    // A missing file is a normal answer of false, not an error. The check follows links, so a
    // dangling one counts as missing, while lstat_kind still sees the link itself.
    EXPECT_THAT(run(r.try_exists(root + "/f")), HasValue(true));
    EXPECT_THAT(run(r.try_exists(root + "/missing")), HasValue(false));
    EXPECT_THAT(run(r.try_exists(root + "/dangling")), HasValue(false));
    EXPECT_THAT(run(r.lstat_kind(root + "/dangling")), HasValue(EntryKind::symlink));
    auto meta = run(r.file_meta(root + "/f"));
    ASSERT_THAT(meta, corvane::testing::Succeeds());
    EXPECT_EQ(meta->size, 1u);

    EXPECT_THAT(run(r.mkdir(root + "/d")), corvane::testing::Succeeds());
    EXPECT_TRUE(fs::is_directory(home / "d"));
    // Version 3 of the SFTP protocol has no status for a name that exists or a directory that is
    // not empty. The server can send just the general Failure, so these messages say less than
    // their local counterparts.
    EXPECT_THAT(run(r.mkdir(root + "/d")),
                FailsWith("remote mkdir failed for " + root + "/d: Failure: Failure"));
    testing::write_file(home / "d" / "inner", "x");
    EXPECT_THAT(run(r.remove_dir(root + "/d")),
                FailsWith("remote delete failed for " + root + "/d: Failure: Failure"));
    // remove_dir takes empty directories only, so the file inside has to go before the second
    // attempt can succeed.
    EXPECT_THAT(run(r.remove_file(root + "/d/inner")), corvane::testing::Succeeds());
    EXPECT_THAT(run(r.remove_dir(root + "/d")), corvane::testing::Succeeds());
    EXPECT_FALSE(fs::exists(home / "d"));
    // Removal acts on the link itself, so it works although the target does not exist.
    EXPECT_THAT(run(r.remove_file(root + "/dangling")), corvane::testing::Succeeds());
    EXPECT_THAT(run(r.remove_file(root + "/missing")),
                FailsWith("remote delete failed for " + root + "/missing: No such file: No such file"));
    EXPECT_THAT(run(r.set_times(root + "/f", 1000, 2000)), corvane::testing::Succeeds());
    // Of the two times set above, the second is the modification time.
    EXPECT_EQ(run(r.file_meta(root + "/f"))->mtime, 2000u);
}

TEST_F(RemoteFsTest, RefusedRequestsGiveTheServersStatus) {
    testing::write_file(home / "f", "x");
    // -R makes sftp-server read-only, which refuses the mkdir, and -P open denies requests to open
    // a file. Neither touches stat, so try_exists still works.
    SftpPeer peer(sftp_server_argv(root, {"-R", "-P", "open"}));
    auto s = start_session(runtime, peer);
    using corvane::testing::FailsWith;
    EXPECT_THAT(run(s.fs->mkdir(root + "/d")),
                FailsWith("remote mkdir failed for " + root + "/d: Permission denied: Permission denied"));
    EXPECT_THAT(run(s.fs->open_read(root + "/f")),
                FailsWith("remote read failed for " + root + "/f: Permission denied: Permission denied"));
    EXPECT_THAT(run(s.fs->try_exists(root + "/f")), corvane::testing::HasValue(true));
    // A refusal is an answer from a working server, so it must not end the session.
    EXPECT_FALSE(s.flag.is_closed());
}

TEST_F(RemoteFsTest, RenameAndReplace) {
    struct Case {
        const char* what;
        std::vector<std::string> denied;
        bool replaced;
    };
    // posix-rename replaces an existing file in one request. Without it, replace has to manage
    // with the plain rename, which does not overwrite, so the old file must leave its name first.
    // With both denied, nothing can be moved.
    const Case cases[] = {
        {"posix-rename", {}, true},
        {"fallback when posix-rename is refused", {"-P", "posix-rename"}, true},
        {"no rename at all", {"-P", "rename,posix-rename"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string d = dir.path().string();
        testing::write_file(dir / "old", "old");
        testing::write_file(dir / "new", "new");
        testing::write_file(dir / "other", "other");
        SftpPeer peer(sftp_server_argv(d, c.denied));
        auto s = start_session(runtime, peer);
        // The plain rename never overwrites on OpenSSH.
        EXPECT_THAT(
            run(s.fs->rename(d + "/other", d + "/old")),
            corvane::testing::FailsWith(::testing::StartsWith("remote rename failed for " + d + "/other: ")));
        // The error above is matched only up to the path, because the status behind it depends on
        // the case: the target exists, or the request itself is denied.
        EXPECT_EQ(testing::read_file(dir / "old"), "old");

        // The third argument is a spare name next to the target. The directory contents checked
        // below show that nothing is left under it afterwards, whether the call succeeds or fails.
        auto replaced = run(s.fs->replace(d + "/new", d + "/old", d + "/old.aside"));
        EXPECT_EQ(replaced.has_value(), c.replaced);
        if (c.replaced) {
            EXPECT_EQ(testing::read_file(dir / "old"), "new");
            EXPECT_EQ(dir.names(), (std::vector<std::string>{"old", "other"}));
        } else {
            EXPECT_EQ(testing::read_file(dir / "old"), "old");
            // A failed replace must lose nothing: both files keep their names and contents.
            EXPECT_EQ(testing::read_file(dir / "new"), "new");
            EXPECT_EQ(dir.names(), (std::vector<std::string>{"new", "old", "other"}));
        }
        // Onto a free name every form works when rename is allowed.
        if (c.replaced) {
            // Nothing exists under this name yet, so there is no old file to get out of the way.
            EXPECT_THAT(run(s.fs->replace(d + "/other", d + "/fresh", d + "/fresh.aside")),
                        corvane::testing::Succeeds());
            EXPECT_EQ(testing::read_file(dir / "fresh"), "other");
        }
    }
}

TEST_F(RemoteFsTest, WritesAndReadsFilesWholeAcrossChunkEdges) {
    SftpPeer peer(sftp_server_argv(root));
    auto s = start_session(runtime, peer);
    // The sizes lie just below, at and just above two edges: 131072, the piece size used below,
    // and 261120, which is 256 KiB less 1 KiB, the most OpenSSH takes per request. A mistake of
    // one byte at an edge would lose or repeat data.
    const std::size_t sizes[] = {0, 1, 131071, 131072, 131073, 261119, 261120, 261121, (5u << 20) + 7};
    unsigned seed = 1;
    for (const auto size : sizes) {
        SCOPED_TRACE(size);
        // A new seed for each size, so bytes left over from an earlier round would not pass as the
        // right ones.
        const auto data = random_bytes(size, seed++);
        const std::string name = root + "/f" + std::to_string(size);
        // Pieces smaller and larger than one request.
        ASSERT_THAT(run(upload(*s.fs, name, data, 131072)), corvane::testing::Succeeds());
        // Reading the file from disk checks the upload by itself, so a fault in one direction
        // cannot be hidden by a matching one in the other.
        EXPECT_TRUE(testing::read_file(name) == data);
        auto back = run(download(*s.fs, name));
        ASSERT_THAT(back, corvane::testing::Succeeds());
        EXPECT_TRUE(*back == data);
    }
    // One write much larger than the window of requests.
    const auto big = random_bytes(12u << 20, 99);
    ASSERT_THAT(run(upload(*s.fs, root + "/big", big, big.size())), corvane::testing::Succeeds());
    auto back = run(download(*s.fs, root + "/big"));
    ASSERT_THAT(back, corvane::testing::Succeeds());
    EXPECT_TRUE(*back == big);
}

// Hands out the inner stream's bytes in slices of odd sizes, so packets
// arrive split anywhere: inside the length, the type, the id, the data.
class SlicedStream final : public ByteStream {
public:
    explicit SlicedStream(std::shared_ptr<ByteStream> inner) : m_inner(std::move(inner)) {}
    // Lowers the amount asked for instead of cutting up what arrives, so nothing needs buffering
    // here: bytes not taken now stay in the inner stream for the next read.
    asio::awaitable<std::expected<std::string, std::string>> read_some(std::size_t max_bytes) override {
        co_return co_await m_inner->read_some(std::min(max_bytes, next_slice()));
    }
    // Takes its length from the same sequence as read_some. The minimum keeps first() within the
    // buffer, which may be shorter than the slice.
    asio::awaitable<std::expected<std::size_t, std::string>> read_into(std::span<char> dst) override {
        co_return co_await m_inner->read_into(dst.first(std::min(dst.size(), next_slice())));
    }
    // Writing and shutdown pass straight through, so the requests reach the server unchanged and
    // only replies are split.
    asio::awaitable<std::expected<void, std::string>> write_all(std::string bytes) override {
        co_return co_await m_inner->write_all(std::move(bytes));
    }
    asio::awaitable<std::expected<void, std::string>> shutdown() override {
        co_return co_await m_inner->shutdown();
    }

private:
    // Goes through the nine lengths in turn and starts again, so the tenth call gives 1 like the
    // first. None is zero, since a read of no bytes could be taken for the end of the stream.
    std::size_t next_slice() {
        static constexpr std::size_t slices[] = {1, 2, 3, 5, 8, 13, 4093, 65537, 7};
        return slices[m_turn++ % std::size(slices)];
    }
    std::shared_ptr<ByteStream> m_inner;
    // Counts reads of both kinds without any locking, so reads must not overlap.
    std::size_t m_turn = 0;
};

TEST_F(RemoteFsTest, RepliesSplitAnywhereInTheStreamAreReadWhole) {
    SftpPeer peer(sftp_server_argv(root));
    auto [flag, rx] = ClosedFlag::create();
    // The slicing has to sit between the server and the watcher, so the session is put together by
    // hand. The first lengths are 1, 2 and 3, so the four-byte length field of the first packet
    // needs at least three reads.
    auto stream = watched_stream(std::make_shared<SlicedStream>(peer.stream(runtime.executor())), flag);
    auto started = run(sftp::Client::start(std::move(stream)));
    ASSERT_THAT(started, corvane::testing::Succeeds());
    RemoteFs fs(*started, flag, 1000, 1000);
    unsigned seed = 7;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{131073}, std::size_t{3u << 20}}) {
        SCOPED_TRACE(size);
        const auto data = random_bytes(size, seed++);
        const std::string name = root + "/s" + std::to_string(size);
        // Written directly to disk, so just the reading side depends on the sliced stream.
        testing::write_file(name, data);
        auto back = run(download(fs, name));
        ASSERT_THAT(back, corvane::testing::Succeeds());
        EXPECT_TRUE(*back == data);
    }
    auto listed = run(fs.read_entries(root));
    ASSERT_THAT(listed, corvane::testing::Succeeds());
    // One file from each of the four rounds above; their names differ because the sizes do.
    EXPECT_EQ(listed->entries.size(), 4u);
    EXPECT_FALSE(flag.is_closed());
}

TEST_F(RemoteFsTest, AStoppedServerTimesOutEachRequestAndTheSessionStays) {
    testing::write_file(home / "f", "x");
    SftpPeer peer(sftp_server_argv(root));
    SftpLimits limits;
    limits.request_timeout_secs = 1;
    auto s = start_session(runtime, peer, limits);
    // A stopped process keeps its end of the stream open. The client sees no end of stream, just
    // silence, and the request's own time limit has to end the wait.
    peer.signal(SIGSTOP);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(run(s.fs->try_exists(root + "/f")),
                corvane::testing::FailsWith("remote stat failed for " + root + "/f: Timeout"));
    // Far above the limit of one second, to allow for a slow machine while still catching a wait
    // that ignores the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_FALSE(s.flag.is_closed());
    peer.signal(SIGCONT);
    // The late answer to the timed-out request is dropped; the next one is answered.
    EXPECT_THAT(run(s.fs->file_meta(root + "/f")), corvane::testing::Succeeds());
}

// The read or the write waits on a stopped server; cancelling ends the wait
// long before the request's own time runs out.
TEST_F(RemoteFsTest, CancellingEndsAWaitAtOnce) {
    testing::write_file(home / "f", random_bytes(1u << 20, 3));
    SftpPeer peer(sftp_server_argv(root));
    SftpLimits limits;
    // Longer than the 60 seconds allowed below, so a wait that ended by timeout instead of by
    // cancelling would fail the test.
    limits.request_timeout_secs = 120;
    // The write below is three requests long. With two allowed in flight, the third has to wait
    // for a reply that the stopped server cannot send.
    limits.max_writes_in_flight = 2;
    auto s = start_session(runtime, peer, limits);
    auto reader = run(s.fs->open_read(root + "/f"));
    ASSERT_TRUE(reader);
    auto writer = run(s.fs->create_write(root + "/g"));
    ASSERT_TRUE(writer);
    // Stopped only after both files are open, since opening them needs answers from the server.
    peer.signal(SIGSTOP);
    const std::string big(3 * static_cast<std::size_t>(s.client->write_length()), 'x');
    for (int which = 0; which < 2; ++which) {
        CancelToken token;
        // The thread cancels its own copy of the token while the operation watches the original,
        // so copies have to share their state. The delay gives the read or write time to reach its
        // wait.
        std::thread canceller([token] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            token.cancel();
        });
        const auto started = std::chrono::steady_clock::now();
        // Read and write return different types, so the error is taken out of either one to share
        // the checks below.
        std::optional<sftp::SftpError> error;
        if (which == 0) {
            auto r = run(reader->read(&token));
            if (!r) error = r.error();
        } else {
            auto w = run(writer->write(big, &token));
            if (!w) error = w.error();
        }
        // Joined before the assertion: ASSERT_TRUE returns from the test when it fails, and
        // destroying a thread that is still joinable would terminate the process.
        canceller.join();
        ASSERT_TRUE(error) << which;
        EXPECT_EQ(error->kind(), sftp::SftpError::Kind::cancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    }
    peer.signal(SIGCONT);
    EXPECT_FALSE(s.flag.is_closed());
    // A cancelled wait leaves the connection in order: once the server runs again, a new request
    // gets its own answer.
    EXPECT_THAT(run(s.fs->try_exists(root + "/f")), corvane::testing::HasValue(true));
}

TEST_F(RemoteFsTest, ADeadServerClosesTheSessionOnce) {
    SftpPeer peer(sftp_server_argv(root));
    auto [flag, rx] = ClosedFlag::create();
    auto started = run(sftp::Client::start(watched_stream(peer.stream(runtime.executor()), flag)));
    ASSERT_TRUE(started);
    RemoteFs remote(*started, flag, 20000);
    // Unlike SIGSTOP, this ends the process and with it the stream, which the watcher can notice
    // without any request being made.
    peer.signal(SIGKILL);
    // The stream's end marks the flag; every operation then fails the same way.
    auto woke = run(rx.changed());
    EXPECT_TRUE(woke);
    EXPECT_TRUE(flag.is_closed());
    // Once the session is closed, the message names neither the operation nor the path, in
    // contrast to the usual "remote list failed for" form.
    EXPECT_THAT(
        run(remote.list_dir(".")),
        corvane::testing::FailsWith("the file-transfer session is closed \u2014 reconnect to continue"));
    EXPECT_THAT(run(remote.mkdir("x")), corvane::testing::FailsWithKind(FilesError::Kind::closed));
}

TEST_F(RemoteFsTest, AFatalClientFailureMarksTheSessionClosed) {
    SftpPeer peer(sftp_server_argv(root));
    auto [flag, rx] = ClosedFlag::create();
    // No watched stream: only the classification can mark the flag.
    auto started = run(sftp::Client::start(peer.stream(runtime.executor())));
    ASSERT_TRUE(started);
    RemoteFs remote(*started, flag, 20000);
    peer.signal(SIGKILL);
    std::expected<bool, FilesError> r;
    // The client learns of the end when its reader sees it; until then a
    // request may still be sent into the void.
    for (int i = 0; i < 100 && !flag.is_closed(); ++i) {
        r = run(remote.try_exists("x"));
        if (!r && r.error().kind() == FilesError::Kind::closed) break;
    }
    // Whichever way the loop ended, the flag has to be set by now: RemoteFs must mark it when it
    // classifies the client's failure as fatal.
    EXPECT_TRUE(flag.is_closed());
    // The closed state lasts: a later request fails in the same way.
    EXPECT_THAT(run(remote.try_exists("x")), corvane::testing::FailsWithKind(FilesError::Kind::closed));
}

}  // namespace
}  // namespace corvane::files
