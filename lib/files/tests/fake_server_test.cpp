// Against a python SFTP server that misbehaves in the ways OpenSSH's does not.

#include <chrono>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/remote_fs.hpp"
#include "files/tests/sftp_peer.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::files {
namespace {

using corvane::testing::block_on;
using corvane::testing::TempDir;
using testing_support::sftp_fake_argv;
using testing_support::SftpPeer;
using testing_support::start_session;

// The seed is fixed, so each run gets the same bytes, and a shorter result is the beginning of a
// longer one. Bytes that are lost, doubled or swapped on the way break the comparison.
std::string pattern_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// The test's folder is also where the fake works: requests carry absolute paths below root, so
// files can be prepared and checked directly on disk.
class FakeServerTest : public ::testing::Test {
protected:
    rt::Runtime runtime{2, 2};
    TempDir dir;
    // Reads dir, so it has to be declared after it.
    std::string root = dir.path().string();

    template <typename T>
    T run(asio::awaitable<T> op) {
        return corvane::testing::block_on(runtime.executor(), std::move(op));
    }
};

// Collects a whole remote file in memory. An error midway drops what was gathered, so a caller
// gets either all the bytes or the error. The arguments are taken by value and so live in the
// coroutine's frame until it ends.
asio::awaitable<std::expected<std::string, sftp::SftpError>> read_all(
    std::shared_ptr<sftp::Client> client, std::string path, std::optional<std::uint64_t> expected_size) {
    auto reader = co_await client->open_reader(path, expected_size);
    if (!reader) co_return std::unexpected(reader.error());
    std::string out;
    for (;;) {
        auto chunk = co_await reader->read();
        if (!chunk) co_return std::unexpected(chunk.error());
        // Only an empty chunk means the end of the file; a chunk that is merely short is followed
        // by further reads.
        if (chunk->empty()) break;
        out += *chunk;
    }
    co_return out;
}

// Succeeds only if both the write and the close do.
asio::awaitable<std::expected<void, sftp::SftpError>> write_all(std::shared_ptr<sftp::Client> client,
                                                                std::string path, std::string data) {
    auto writer = co_await client->open_writer(path);
    if (!writer) co_return std::unexpected(writer.error());
    auto w = co_await writer->write(data);
    // Closed before the write's result is looked at, so a failed write does not leave the file
    // open on the server. The write's error still comes first, since it is the earlier cause.
    auto closed = co_await writer->close();
    if (!w) co_return std::unexpected(w.error());
    co_return closed;
}

TEST_F(FakeServerTest, ShortReadsAndTinyLimitsStillGiveTheWholeFile) {
    struct Case {
        std::vector<std::string> options;
        // The length the client should settle on for one read request, given the limits of the
        // fake.
        std::uint32_t read_length;
        std::size_t size;
    };
    // Each short answer costs a round trip, so the small-request cases copy less.
    const Case cases[] = {
        {{"--short-reads"}, 262144 - 64, (3u << 20) + 3},
        {{"--short-reads", "--limits", "4096,1000,700"}, 1000, 100003},
        {{"--limits", "2048,0,0"}, 2048 - 64, 300007},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.size());
        const auto data = pattern_bytes(c.size);
        testing::write_file(dir / "src", data);
        SftpPeer peer(sftp_fake_argv(c.options));
        auto s = start_session(runtime, peer);
        EXPECT_EQ(s.client->read_length(), c.read_length);
        auto back = run(read_all(s.client, root + "/src", std::nullopt));
        ASSERT_THAT(back, corvane::testing::Succeeds());
        // The sizes are compared first, as a wrong length then prints as two numbers; the bytes go
        // through EXPECT_TRUE so that a mismatch does not print megabytes.
        EXPECT_EQ(back->size(), data.size());
        EXPECT_TRUE(*back == data);
        // The same limits now apply to the way out, with the result read from disk and not through
        // the client.
        ASSERT_THAT(run(write_all(s.client, root + "/dst", data)), corvane::testing::Succeeds());
        EXPECT_TRUE(testing::read_file(dir / "dst") == data);
    }
}

// The size a STAT gave only shapes the requests: a file that has grown or
// shrunk since is still read whole, to the server's end of file.
TEST_F(FakeServerTest, TheExpectedSizeNeverCutsOrPadsTheFile) {
    struct Case {
        std::vector<std::string> options;
        std::size_t size;
        // What the reader is told beforehand, as from an earlier STAT; it may be wrong in either
        // direction.
        std::uint64_t expected;
    };
    // Pairs of real and expected size: equal, grown, shrunk, and zero on either side. With reads
    // of 1000 bytes, an expected 3000 accounts for three requests while the file of 250000 needs
    // at least 250, so the reader has to carry on well past the expected end.
    const Case cases[] = {
        {{}, 0, 0},
        {{}, 0, 5000},
        {{}, 5000, 0},
        {{}, 100000, 10},
        {{}, 10, 100000},
        {{}, 700001, 700001},
        {{"--short-reads"}, 300000, 300000},
        {{"--short-reads"}, 300000, 1000},
        {{"--limits", "4096,1000,700"}, 5001, 5001},
        {{"--limits", "4096,1000,700"}, 250000, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes, " << c.expected << " expected, "
                                          << c.options.size() << " options");
        const auto data = pattern_bytes(c.size);
        testing::write_file(dir / "src", data);
        SftpPeer peer(sftp_fake_argv(c.options));
        auto s = start_session(runtime, peer);
        auto back = run(read_all(s.client, root + "/src", c.expected));
        // A wrong expectation is no error either: the reader must end normally at the server's end
        // of file.
        ASSERT_THAT(back, corvane::testing::Succeeds());
        EXPECT_EQ(back->size(), data.size());
        EXPECT_TRUE(*back == data);
    }
}

// The fake fails any request over the limits it advertised.
TEST_F(FakeServerTest, ServerLimitsShapeEveryRequest) {
    SftpPeer peer(sftp_fake_argv({"--limits", "4096,1000,700"}));
    auto s = start_session(runtime, peer);
    EXPECT_EQ(s.client->read_length(), 1000u);
    EXPECT_EQ(s.client->write_length(), 700u);
    // More than one request can carry: at 700 bytes a write this takes at least 72 of them, so one
    // over the limit would fail the copy.
    const auto data = pattern_bytes(50000);
    testing::write_file(dir / "src", data);
    ASSERT_THAT(run(write_all(s.client, root + "/dst", data)), corvane::testing::Succeeds());
    EXPECT_THAT(run(read_all(s.client, root + "/dst", std::nullopt)), corvane::testing::HasValue(data));
    SftpPeer small(sftp_fake_argv({"--limits", "512,100,100"}));
    // Calls start directly because here the start itself has to fail: a packet limit of 512 is
    // refused before there is a session to use.
    auto started = run(sftp::Client::start(small.stream(runtime.executor())));
    EXPECT_THAT(started, corvane::testing::FailsWith(::testing::StartsWith("Limit exceeded: ")));
}

TEST_F(FakeServerTest, AFailedWriteIsReportedOnceWithACleanedMessage) {
    // The read limit is left open and a write holds 4000 bytes, so the 100000 bytes need 25 writes
    // and the failure comes early among them.
    SftpPeer peer(sftp_fake_argv({"--fail-write", "3", "--limits", "65536,0,4000"}));
    auto s = start_session(runtime, peer);
    const std::string target = root + "/dst";
    auto copied = run(write_all(s.client, target, pattern_bytes(100000)));
    ASSERT_FALSE(copied);
    // The client gives a bare SFTP error; classify adds the step and the path that a user sees.
    const auto error = s.fs->classify("write", target, copied.error());
    const std::string prefix = "remote write failed for " + target + ": ";
    // The detail is 160 characters in all: "Failure: diskfull" and two spaces make 19, which
    // leaves 141 for the x.
    const std::string detail = "Failure: diskfull  " + std::string(160 - 19, 'x');
    EXPECT_EQ(error.message(), prefix + detail);
    EXPECT_FALSE(s.flag.is_closed());
}

TEST_F(FakeServerTest, ListingKeepsServerOrderCapsAndShowsMissingAttributes) {
    struct Case {
        const char* names;
        std::size_t cap;
        std::vector<std::string> kept;
        bool truncated;
    };
    // The entries "." and ".." do not count, so three real names fit a cap of 3 without being
    // truncated. A refused name ahead of the cap takes no place either and is not reported as
    // truncation. The last case drops names with a backslash, a slash, a control character or
    // invalid UTF-8.
    const Case cases[] = {
        {R"([".", "a", "..", "b", "c"])", 3, {"a", "b", "c"}, false},
        {R"(["c", "a", "b", "d"])", 3, {"c", "a", "b"}, true},
        // Any name after the cap tells that something was left out, even a refused one.
        {R"(["a", "b", "c", "bad\nname"])", 3, {"a", "b", "c"}, true},
        {R"(["bad\nname", "a", "b", "c"])", 3, {"a", "b", "c"}, false},
        {R"(["a\\b", "x\u0085", "ok", "/", "\udcff"])", 10, {"ok"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        // The names are JSON in raw literals, so escapes such as \n reach the fake as written and
        // become characters only there.
        SftpPeer peer(sftp_fake_argv({"--names", c.names}));
        SftpLimits limits;
        limits.max_list_entries = c.cap;
        auto s = start_session(runtime, peer, limits);
        auto got = run(s.fs->read_entries(root));
        ASSERT_THAT(got, corvane::testing::Succeeds());
        std::vector<std::string> names;
        for (const auto& e : got->entries) {
            names.push_back(e.name);
            // The fake sends no attributes here. They must show as unknown, with no size or time
            // at all, since a zero would look like a real value.
            EXPECT_EQ(e.kind, EntryKind::other);
            EXPECT_EQ(e.perms, "---------");
            EXPECT_EQ(e.size, std::nullopt);
            EXPECT_EQ(e.mtime, std::nullopt);
        }
        EXPECT_EQ(names, c.kept);
        EXPECT_EQ(got->truncated, c.truncated);
    }
}

// A listing that never reaches its end: only "." and "..", or only refused
// names, end with an error after a bounded number of replies; usable names
// end at the cap.
TEST_F(FakeServerTest, AnEndlessListingEndsOnItsOwn) {
    struct Case {
        const char* names;
        std::optional<std::size_t> kept;  // none: the listing fails
    };
    // The first two listings never give a usable name and must fail. In the third each round
    // brings one more "a", so the cap of 50 is reached and the listing counts as truncated, not
    // failed.
    const Case cases[] = {
        {R"([".", ".."])", std::nullopt},
        {R"(["bad\nname", "\u001b[2J"])", std::nullopt},
        {R"([".", "..", "a"])", 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        SftpPeer peer(sftp_fake_argv({"--endless", "--names", c.names}));
        SftpLimits limits;
        limits.max_list_entries = 50;
        auto s = start_session(runtime, peer, limits);
        auto got = run(s.fs->list_dir(root));
        if (c.kept) {
            ASSERT_THAT(got, corvane::testing::Succeeds());
            EXPECT_EQ(got->entries.size(), *c.kept);
            EXPECT_TRUE(got->truncated);
        } else {
            EXPECT_THAT(got, corvane::testing::FailsWith("remote list failed for " + root +
                                                         ": the server sent 100 replies in a row without a "
                                                         "usable name"));
        }
        // The session goes on.
        EXPECT_THAT(run(s.fs->canonicalize(root)), corvane::testing::Succeeds());
        EXPECT_FALSE(s.flag.is_closed());
    }
}

TEST_F(FakeServerTest, CancelEndsAListingAtOnce) {
    // Half a second a reply: on its own this listing would take fifty.
    SftpPeer peer(sftp_fake_argv({"--endless", "--readdir-delay", "0.5", "--names", R"([".", ".."])"}));
    auto s = start_session(runtime, peer);
    CancelToken token;
    // Written by the canceller thread and read here only after join, which orders the two; reading
    // it earlier would be a data race.
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        // With half a second a reply, this falls after the first replies, while the listing is
        // under way and waiting for another.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        // Taken before the cancel, so the measured time includes the cancel call itself.
        cancelled_at = std::chrono::steady_clock::now();
        token.cancel();
    });
    auto got = run(s.fs->list_dir(root, token));
    // Taken before join, so that waiting for the thread does not count as time the listing took.
    const auto ended_at = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_THAT(got, corvane::testing::FailsWithKind(FilesError::Kind::cancelled));
    // Generous for a loaded machine; the read in flight is not waited for.
    EXPECT_LT(ended_at - cancelled_at, std::chrono::seconds(5));
    std::printf("the listing ended %lld ms after its cancel\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - cancelled_at).count()));
    // An already cancelled token sends nothing more.
    EXPECT_THAT(run(s.fs->read_entries(root, token)),
                corvane::testing::FailsWithKind(FilesError::Kind::cancelled));
}

// The server's answer to REALPATH becomes the listing's path and part of
// error texts: control characters and invalid UTF-8 are refused, and the
// error shows the answer cleaned.
TEST_F(FakeServerTest, AnUncleanPathReplyIsRefusedAndShownCleaned) {
    // Each reply belongs to the text at the same index in shown. In the first, the newline and the
    // escape character are dropped while "[31m" stays, as those are printable characters.
    const char* replies[] = {R"("/srv/a\nb\u001b[31m")", R"("/srv/\udcff")", R"("/srv/\u0085x")"};
    const char* shown[] = {"/srv/ab[31m", "/srv/", "/srv/x"};
    for (std::size_t i = 0; i < std::size(replies); ++i) {
        SCOPED_TRACE(replies[i]);
        SftpPeer peer(sftp_fake_argv({"--realpath", replies[i]}));
        auto s = start_session(runtime, peer);
        // Listing a folder asks for its canonical path first, so the error names that step and the
        // path as it was given, here ".".
        EXPECT_THAT(
            run(s.fs->list_dir(".")),
            corvane::testing::FailsWith(std::string("remote canonicalize failed for .: the server answered "
                                                    "with a path holding control characters or invalid "
                                                    "UTF-8: ") +
                                        shown[i]));
        EXPECT_FALSE(s.flag.is_closed());
    }
}

// The reply announces more names than its packet holds. Parsing has to stop at the end of the
// packet and report a malformed reply, not read past it or return the names found so far.
TEST_F(FakeServerTest, ANameCountBeyondThePacketIsRefused) {
    SftpPeer peer(sftp_fake_argv({"--lying-count", "--names", R"(["a"])"}));
    auto s = start_session(runtime, peer);
    EXPECT_THAT(run(s.fs->read_entries(root)),
                corvane::testing::FailsWith("remote list failed for " + root + ": malformed reply"));
    // The bad count lies inside one complete packet, so only this request fails and the stream
    // stays usable.
    EXPECT_FALSE(s.flag.is_closed());
}

// In contrast to a malformed reply, a packet over the size limit ends the whole session: the
// waiting request fails as closed, and the shared flag tells everyone else who holds it.
TEST_F(FakeServerTest, AnOversizedPacketEndsTheSession) {
    SftpPeer peer(sftp_fake_argv({"--huge-reply"}));
    auto s = start_session(runtime, peer);
    EXPECT_THAT(run(s.fs->try_exists(root)), corvane::testing::FailsWithKind(FilesError::Kind::closed));
    EXPECT_TRUE(s.flag.is_closed());
}

}  // namespace
}  // namespace corvane::files
