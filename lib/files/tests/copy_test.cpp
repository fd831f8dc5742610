/*
 * Runs whole uploads and downloads through upload_file and download_file, then checks the result,
 * the bytes and the names left on both sides. A test starts a peer process, opens a session on it
 * and hands the session's file system to the copy, together with the fixture's job and progress.
 * The peer works on folders of this machine, so the tests prepare and inspect the remote side with
 * plain file calls. Most peers are sftp-server with some requests denied; the python fake serves
 * where a chosen request must fail.
 */
#include "files/copy.hpp"

#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "files/tests/sftp_peer.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;
using corvane::testing::block_on;
using corvane::testing::FailsWith;
using corvane::testing::HasValue;
using corvane::testing::TempDir;
using testing_support::random_bytes;
using testing_support::sftp_fake_argv;
using testing_support::sftp_server_argv;
using testing_support::SftpPeer;
using testing_support::start_session;

// Fixed, so that partial_name("f", job_id) in a test gives the very name the copy uses for its
// partial file.
constexpr const char* job_id = "0f8c62de-41a7-4a7e-9d0b-5b1c2d3e4f60";

// Whole seconds only. The struct starts zeroed, so a path that cannot be read gives 0, which never
// equals the time the tests set. A symlink is followed to its target.
std::int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim.tv_sec;
}

// Gives the access and the modification time the same value, in whole seconds, which is also the
// precision mtime_of compares.
void set_mtime(const fs::path& p, time_t t) {
    struct utimbuf times {
        t, t
    };
    ::utime(p.c_str(), &times);
}

// Built anew for each test, so a test may change the job's policy, cancel its token or fill the
// progress without touching the next one.
class CopyTest : public ::testing::Test {
protected:
    rt::Runtime runtime{2, 2};
    TempDir local;
    TempDir remote_dir;
    // The two root strings read the TempDirs above them. Members are initialized in the order of
    // declaration, so they must stay below.
    std::string local_root = local.path().string();
    std::string remote_root = remote_dir.path().string();
    // Overwriting is the default for these tests; the skip test changes the policy on this object
    // before it copies.
    CopyJob job{job_id, OverwritePolicy::overwrite, {}};
    Progress progress;

    // Blocks the test thread until the coroutine has finished on the runtime's executor.
    // Temporaries in the argument, such as a path joined in place, live to the end of the full
    // expression and so outlast the copy.
    template <typename T>
    T run(asio::awaitable<T> op) {
        return corvane::testing::block_on(runtime.executor(), std::move(op));
    }
};

TEST_F(CopyTest, UploadThenDownloadKeepsBytesAndTimesAndLeavesNoPartial) {
    SftpPeer peer(sftp_server_argv(remote_root));
    auto s = start_session(runtime, peer);
    fs::create_directory(local.path() / "back");
    // An empty file, one byte either side of 128 KiB and 128 KiB itself, and 3145733 bytes, which
    // is no multiple of it. Off-by-one errors at a block edge and a lost tail would show here.
    const std::size_t sizes[] = {0, 131071, 131072, 131073, (3u << 20) + 5};
    for (const auto size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size);
        const auto data = random_bytes(size, static_cast<unsigned>(size));
        testing::write_file(local / name, data);
        // Far in the past, so a copy that merely got its time when it was created cannot match.
        set_mtime(local / name, 1000000000);
        EXPECT_THAT(run(upload_file(*s.fs, local_root + "/" + name, remote_root, name, job, progress)),
                    HasValue(true));
        EXPECT_TRUE(testing::read_file(remote_dir / name) == data);
        EXPECT_EQ(mtime_of(remote_dir / name), 1000000000);
        // The download goes to a folder of its own, because the source of the upload still holds
        // this name in the local root.
        EXPECT_THAT(
            run(download_file(*s.fs, remote_root + "/" + name, local_root + "/back", name, job, progress)),
            HasValue(true));
        EXPECT_TRUE(testing::read_file(local / "back" / name) == data);
        EXPECT_EQ(mtime_of(local / "back" / name), 1000000000);
        // The byte count belongs to the latest file and does not add up: after both copies of the
        // 131071 byte file it is 131071, not 262142.
        EXPECT_EQ(progress.bytes_done(), size);
    }
    // Files do add up, unlike bytes: five sizes, each copied both ways, make 10.
    EXPECT_EQ(progress.files_done(), 2 * std::size(sizes));
    // Only the final names: no partial or aside file anywhere.
    EXPECT_EQ(remote_dir.names().size(), std::size(sizes));
    for (const auto& entry : fs::directory_iterator(local.path() / "back"))
        EXPECT_EQ(entry.path().filename().string().find("corvanepart"), std::string::npos);
}

TEST_F(CopyTest, AnOverwritingUploadNeverLosesTheOldFile) {
    struct Case {
        const char* what;
        // Further arguments for sftp-server; -P takes a comma-separated list of requests it
        // refuses.
        std::vector<std::string> denied;
        bool replaced;
    };
    // Without posix-rename, a plain rename does not replace an existing file, so the old one has
    // to be moved aside first. With both refused, nothing can take the final name: the copy must
    // fail and the old content must stay.
    const Case cases[] = {
        {"posix-rename", {}, true},
        {"refused posix-rename falls back to moving aside", {"-P", "posix-rename"}, true},
        {"no rename at all", {"-P", "rename,posix-rename"}, false},
    };
    testing::write_file(local / "f", "new");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case, so every server starts with just the old file.
        TempDir dir;
        testing::write_file(dir / "f", "old");
        SftpPeer peer(sftp_server_argv(dir.path().string(), c.denied));
        auto s = start_session(runtime, peer);
        auto r = run(upload_file(*s.fs, local_root + "/f", dir.path().string(), "f", job, progress));
        EXPECT_EQ(r.has_value(), c.replaced);
        EXPECT_EQ(testing::read_file(dir / "f"), c.replaced ? "new" : "old");
        // Holds for the failing case too: neither the partial file nor an old file moved aside may
        // stay behind.
        EXPECT_EQ(dir.names(), std::vector<std::string>{"f"});
    }
}

TEST_F(CopyTest, AFolderIsNeverReplacedByAFileOfItsName) {
    // The same three servers as in the test above, since each way of renaming has to keep the
    // folder.
    const std::vector<std::string> servers[] = {{}, {"-P", "posix-rename"}, {"-P", "rename,posix-rename"}};
    testing::write_file(local / "f", "new");
    for (const auto& denied : servers) {
        // The first entry is empty, so denied[1] may be read only after this check; in the others
        // it is the list that follows -P.
        SCOPED_TRACE(denied.empty() ? "all renames" : denied[1]);
        TempDir dir;
        fs::create_directory(dir / "f");
        // A file inside shows that the folder kept its content, not just its name.
        testing::write_file(dir / "f" / "keep", "old");
        SftpPeer peer(sftp_server_argv(dir.path().string(), denied));
        auto s = start_session(runtime, peer);
        // All three servers must lead to this one text, so the reason given is the folder and not
        // whichever rename was refused.
        EXPECT_THAT(run(upload_file(*s.fs, local_root + "/f", dir.path().string(), "f", job, progress)),
                    FailsWith("remote rename failed for " + dir.path().string() +
                              "/f: a folder of that name is there; a file never replaces a folder"));
        EXPECT_EQ(dir.names(), std::vector<std::string>{"f"});
        EXPECT_EQ(testing::read_file(dir / "f" / "keep"), "old");
    }
}

// The writes, the time stamp and the close of a file go out together; each
// answer is still read in turn, so a failure is reported for its own step.
TEST_F(CopyTest, AFailedStepOfAPipelinedUploadIsReportedForThatStep) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        // Empty when the copy succeeds.
        std::string error;
        // Whether the remote file ends up with the source's time; looked at only when the copy
        // succeeds.
        bool time_kept;
    };
    // The words stand twice because the name of the status and the message sent by sftp-server are
    // the same. The fake sends words of its own after "Failure: ".
    const std::string refused = ": Permission denied: Permission denied";
    const std::string failed = ": Failure: ";
    // Twenty writes of a thousand bytes against the fake.
    const std::vector<std::string> small_writes{"--limits", "65536,0,1000"};
    // Adds the write limit to each fake, so the 20000 bytes become writes 1 to 20 and
    // "--fail-write 20" hits exactly the last one.
    auto fake = [&](std::vector<std::string> options) {
        options.insert(options.end(), small_writes.begin(), small_writes.end());
        return sftp_fake_argv(std::move(options));
    };
    // A refused time stamp is no failure of the copy: the file arrives and only its time is lost.
    // When both a write and the close fail, the write is reported, as its answer is read first.
    const Case cases[] = {
        {"sftp-server refuses the writes", sftp_server_argv(remote_root, {"-P", "write"}), refused, false},
        {"sftp-server refuses the close", sftp_server_argv(remote_root, {"-P", "close"}), refused, false},
        {"sftp-server refuses the time stamp", sftp_server_argv(remote_root, {"-P", "fsetstat"}), "", false},
        {"the first write fails", fake({"--fail-write", "1"}), failed + "disk", false},
        {"a middle write fails", fake({"--fail-write", "7"}), failed + "disk", false},
        {"the last write fails", fake({"--fail-write", "20"}), failed + "disk", false},
        {"the close fails", fake({"--fail-close"}), failed + "close refused", false},
        {"a write and the close fail: the write is told", fake({"--fail-write", "3", "--fail-close"}),
         failed + "disk", false},
        {"the time stamp fails", fake({"--fail-setstat"}), "", false},
        {"nothing fails", fake({}), "", true},
    };
    const auto data = random_bytes(20000, 5);
    testing::write_file(local / "f", data);
    set_mtime(local / "f", 1000000000);
    // Errors of the write steps name the partial file, because the bytes go there and not to the
    // final name.
    const std::string partial = remote_root + "/" + partial_name("f", job_id);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case that succeeded leaves its file here, and the failing cases expect an empty folder
        // at the end. Does nothing when the file is missing.
        fs::remove_all(remote_dir / "f");
        SftpPeer peer(c.argv);
        auto s = start_session(runtime, peer);
        auto r = run(upload_file(*s.fs, local_root + "/f", remote_root, "f", job, progress));
        if (c.error.empty()) {
            EXPECT_THAT(r, HasValue(true));
            EXPECT_TRUE(testing::read_file(remote_dir / "f") == data);
            // Compared in both directions: where the time stamp failed, the file must not carry
            // the source's time either.
            EXPECT_EQ(mtime_of(remote_dir / "f") == 1000000000, c.time_kept);
            EXPECT_EQ(remote_dir.names(), std::vector<std::string>{"f"});
        } else {
            EXPECT_THAT(r, corvane::testing::FailsWith(
                               ::testing::StartsWith("remote write failed for " + partial + c.error)));
            // The partial file was this copy's own: removed, and nothing took the final name.
            EXPECT_EQ(remote_dir.names(), std::vector<std::string>{});
        }
        // A refused request fails the copy only; the stream is still usable, so the session must
        // not count as closed.
        EXPECT_FALSE(s.flag.is_closed());
    }
}

// A read fails before and after the first bytes reached the local partial file.
TEST_F(CopyTest, AFailedDownloadRemovesOnlyItsOwnPartial) {
    const auto data = random_bytes((3u << 20) + 11, 9);
    testing::write_file(remote_dir / "f", data);
    for (const char* nth : {"1", "2", "9"}) {
        SCOPED_TRACE(nth);
        // Fresh for each case, so an empty listing at the end proves that the partial file is gone
        // and the final name was never made.
        TempDir dest;
        SftpPeer peer(sftp_fake_argv({"--fail-read", nth}));
        auto s = start_session(runtime, peer);
        EXPECT_THAT(run(download_file(*s.fs, remote_root + "/f", dest.path().string(), "f", job, progress)),
                    FailsWith("remote read failed for " + remote_root + "/f: Failure: read refused"));
        EXPECT_EQ(dest.names(), std::vector<std::string>{});
    }
}

TEST_F(CopyTest, SkipPolicyLeavesAnExistingFile) {
    SftpPeer peer(sftp_server_argv(remote_root));
    auto s = start_session(runtime, peer);
    testing::write_file(local / "f", "new");
    testing::write_file(remote_dir / "f", "old");
    // Changes both copies below, as the same job is passed to each.
    job.policy = OverwritePolicy::skip;
    // A skipped file is a success holding false, not an error; true is kept for a file that was
    // copied.
    EXPECT_THAT(run(upload_file(*s.fs, local_root + "/f", remote_root, "f", job, progress)), HasValue(false));
    EXPECT_THAT(run(download_file(*s.fs, remote_root + "/f", local_root, "f", job, progress)),
                HasValue(false));
    EXPECT_EQ(testing::read_file(remote_dir / "f"), "old");
    EXPECT_EQ(testing::read_file(local / "f"), "new");
    // One warning from each direction. They read alike because they show the bare name and no
    // path.
    EXPECT_EQ(progress.warnings(),
              (std::vector<std::string>{"skipped f (already exists)", "skipped f (already exists)"}));
    EXPECT_EQ(progress.files_done(), 0u);
}

// Opening a pipe for reading can block until a writer comes, and /dev/zero never ends, so a copy
// that just opened and read its source might never return.
TEST_F(CopyTest, SourcesThatAreNotRegularFilesAreRefusedAtOnce) {
    ::mkfifo((local / "fifo").c_str(), 0600);
    ::mkfifo((remote_dir / "fifo").c_str(), 0600);
    SftpPeer peer(sftp_server_argv(remote_root));
    auto s = start_session(runtime, peer);
    EXPECT_THAT(run(upload_file(*s.fs, "/dev/zero", remote_root, "zero", job, progress)),
                FailsWith("local read failed for /dev/zero: not a regular file"));
    EXPECT_THAT(run(upload_file(*s.fs, local_root + "/fifo", remote_root, "fifo2", job, progress)),
                FailsWith("local read failed for " + local_root + "/fifo: not a regular file"));
    // The server runs on this machine, so the absolute path reaches the local device. The remote
    // error tells the kind of file, where the local one says only that it is not regular.
    EXPECT_THAT(run(download_file(*s.fs, "/dev/zero", local_root, "zero", job, progress)),
                FailsWith("remote read failed for /dev/zero: a character device"));
    EXPECT_THAT(run(download_file(*s.fs, remote_root + "/fifo", local_root, "fifo2", job, progress)),
                FailsWith("remote read failed for " + remote_root + "/fifo: a named pipe"));
    // Just the pipes made above: a refusal must come before anything is created at the
    // destination.
    EXPECT_EQ(remote_dir.names(), std::vector<std::string>{"fifo"});
    EXPECT_EQ(local.names(), std::vector<std::string>{"fifo"});
}

TEST_F(CopyTest, PlantedLocalLinksAreNeverWrittenThrough) {
    TempDir elsewhere;
    testing::write_file(elsewhere / "victim", "precious");
    testing::write_file(remote_dir / "f", "payload");
    SftpPeer peer(sftp_server_argv(remote_root));
    auto s = start_session(runtime, peer);
    // At the partial name: the copy refuses to create it and leaves the link,
    // which it did not make.
    const auto partial = local / partial_name("f", job_id);
    // Opening this name without insisting on a new file would follow the link and overwrite the
    // victim.
    fs::create_symlink(elsewhere / "victim", partial);
    EXPECT_THAT(run(download_file(*s.fs, remote_root + "/f", local_root, "f", job, progress)),
                FailsWith("local create failed for " + partial.string() + ": File exists (os error 17)"));
    EXPECT_TRUE(fs::is_symlink(partial));
    EXPECT_EQ(testing::read_file(elsewhere / "victim"), "precious");
    // The link would block the second download as well, which uses the same job and so the same
    // partial name.
    fs::remove(partial);
    // At the final name: the link itself is replaced.
    fs::create_symlink(elsewhere / "victim", local / "f");
    // Succeeds because the finished partial file is renamed over the name: a rename replaces a
    // link itself and leaves its target alone.
    EXPECT_THAT(run(download_file(*s.fs, remote_root + "/f", local_root, "f", job, progress)),
                HasValue(true));
    EXPECT_FALSE(fs::is_symlink(local / "f"));
    EXPECT_EQ(testing::read_file(local / "f"), "payload");
    EXPECT_EQ(testing::read_file(elsewhere / "victim"), "precious");
}

TEST_F(CopyTest, AFileAtTheRemotePartialNameIsLeftAlone) {
    TempDir elsewhere;
    testing::write_file(elsewhere / "victim", "precious");
    testing::write_file(local / "f", "payload");
    const auto partial = remote_dir / partial_name("f", job_id);
    fs::create_symlink(elsewhere / "victim", partial);
    SftpPeer peer(sftp_server_argv(remote_root));
    auto s = start_session(runtime, peer);
    // This version of SFTP has no status for an existing file, so the server can only answer with
    // its general failure, unlike the local error in the test above.
    EXPECT_THAT(run(upload_file(*s.fs, local_root + "/f", remote_root, "f", job, progress)),
                FailsWith("remote write failed for " + partial.string() + ": Failure: Failure"));
    EXPECT_TRUE(fs::is_symlink(partial));
    EXPECT_EQ(testing::read_file(elsewhere / "victim"), "precious");
    EXPECT_FALSE(fs::exists(remote_dir / "f"));
}

TEST_F(CopyTest, ACancelledCopyLeavesTheFinalFileAndNoPartial) {
    testing::write_file(local / "f", "new");
    testing::write_file(remote_dir / "f", "old");
    SftpPeer peer(sftp_server_argv(remote_root));
    auto s = start_session(runtime, peer);
    // Cancelled before either copy starts; both use this job, so both must end with the cancel and
    // leave the old content in place.
    job.token.cancel();
    EXPECT_THAT(run(upload_file(*s.fs, local_root + "/f", remote_root, "f", job, progress)),
                FailsWith("transfer cancelled"));
    EXPECT_THAT(run(download_file(*s.fs, remote_root + "/f", local_root, "f", job, progress)),
                FailsWith("transfer cancelled"));
    EXPECT_EQ(testing::read_file(remote_dir / "f"), "old");
    EXPECT_EQ(testing::read_file(local / "f"), "new");
    EXPECT_EQ(remote_dir.names(), std::vector<std::string>{"f"});
    EXPECT_EQ(local.names(), std::vector<std::string>{"f"});
}

TEST_F(CopyTest, RefusedNamesAndMissingFolders) {
    SftpPeer peer(sftp_server_argv(remote_root));
    auto s = start_session(runtime, peer);
    testing::write_file(remote_dir / "f", "x");
    // The name is a, one backslash, b; the error text shows the backslash doubled inside its
    // quotes. A backslash counts as a separator although Linux allows it in names.
    EXPECT_THAT(run(download_file(*s.fs, remote_root + "/f", local_root, "a\\b", job, progress)),
                FailsWith("refusing the name \"a\\\\b\": the name contains a path separator"));
    const std::string missing = local_root + "/missing";
    // A missing destination folder is not created. The error names the partial file, as that is
    // the first thing the copy tries to create there.
    EXPECT_THAT(run(download_file(*s.fs, remote_root + "/f", missing, "f", job, progress)),
                FailsWith("local create failed for " + missing + "/" + partial_name("f", job_id) +
                          ": No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace corvane::files
