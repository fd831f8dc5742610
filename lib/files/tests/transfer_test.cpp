// Transfers of one session against OpenSSH's sftp-server on a socketpair:
// progress reports, naming, the queue and its worker, whole-tree jobs, and
// the remote recursive delete.

#include "files/transfer.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/session.hpp"
#include "files/tests/sftp_peer.hpp"
#include "rt/timeout.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using corvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::random_bytes;
using testing_support::sftp_server_argv;
using testing_support::SftpPeer;

void put_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// ---- progress ---------------------------------------------------------------

TEST(ProgressTest, ByteReportsAreThrottledButStateReportsAlwaysGo) {
    using namespace std::chrono_literals;
    // The test's own clock: Progress reads t through the lambda, so time moves when the test adds
    // to it and no real waiting is needed.
    auto t = std::chrono::steady_clock::time_point{} + 1h;
    auto [tx, rx] = rt::Mpsc<TransferEvent>::unbounded_channel();
    Progress p("id", Direction::upload, "a.bin", tx, [&t] { return t; });
    auto taken = [&rx] {
        std::vector<TransferEvent> out;
        while (auto e = rx.try_recv()) out.push_back(std::move(*e));
        return out;
    };

    // The running report goes out at 0 ms. At 50 ms the first 10 bytes are held back, and at 100
    // ms the next 10 release a report that says 20, so held-back bytes are counted later and not
    // lost. The final report follows at that same instant, although no time has passed since the
    // last one.
    p.emit(TransferState::running);
    EXPECT_EQ(taken().size(), 1u);
    t += 50ms;
    p.add_bytes(10);
    EXPECT_THAT(taken(), IsEmpty());
    t += 50ms;
    p.add_bytes(10);
    auto sent = taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes_done, 20u);
    p.finish(TransferState::done);
    sent = taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].state, TransferState::done);

    // The rate is the average over the job's life: none for its first 50 ms.
    auto r = std::chrono::steady_clock::time_point{} + 1h;
    // 1,000,000 bytes with no time elapsed give no rate. Two seconds after the start the average
    // is 1,000,000 / 2 = 500,000 bytes a second.
    Progress q("id", Direction::download, "b", tx, [&r] { return r; });
    q.add_bytes(1000000);
    EXPECT_EQ(q.snapshot(TransferState::running, std::nullopt).rate_bps, std::nullopt);
    r += 2s;
    EXPECT_EQ(q.snapshot(TransferState::running, std::nullopt).rate_bps, 500000u);

    // The 25 warnings are w0 to w24. The count takes in all of them, while the list stops at 20
    // and keeps the earliest, so its last entry is w19 and not w24.
    for (int i = 0; i < 25; ++i) q.warn("w" + std::to_string(i));
    const auto snap = q.snapshot(TransferState::done, std::nullopt);
    EXPECT_EQ(snap.skipped, 25u);
    EXPECT_EQ(snap.warnings.size(), 20u);
    EXPECT_EQ(snap.warnings.back(), "w19");

    // ElementsAre checks order as well as names: append_json adds its keys behind those already in
    // the object, and the object iterates in insertion order. Sorted keys would put bytes_done
    // first.
    Json j = Json::object();
    j["session_id"] = "s";
    append_json(j, snap);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys,
                ElementsAre("session_id", "id", "direction", "state", "name", "bytes_done", "bytes_total",
                            "files_done", "files_total", "rate_bps", "skipped", "warnings", "error"));
}

// ---- naming -------------------------------------------------------------------

TEST(NamingTest, ItemsAreNamedByTheRulesOfTheirDirection) {
    struct Case {
        Direction direction;
        const char* source;
        std::expected<std::string, std::string> name;
    };
    // An upload drops a trailing slash or "/." before taking the last part, and fails when what
    // remains is "..", ".", the root or nothing. A download also checks the name it finds: a\b.txt
    // is refused for its backslash, and the message prints that backslash doubled, inside quotes.
    const std::vector<Case> cases{
        {Direction::upload, "/home/u/docs/", "docs"},
        {Direction::upload, "./x", "x"},
        {Direction::upload, "x/.", "x"},
        {Direction::upload, "/home/u/..", std::unexpected("/home/u/.. has no file name to transfer")},
        {Direction::upload, ".", std::unexpected(". has no file name to transfer")},
        {Direction::upload, "/", std::unexpected("/ has no file name to transfer")},
        {Direction::upload, "", std::unexpected(" has no file name to transfer")},
        {Direction::download, "/var/log/syslog", "syslog"},
        {Direction::download, "/d/a\\b.txt",
         std::unexpected("refusing the name \"a\\\\b.txt\": the name contains a path separator")},
        {Direction::download, "/", std::unexpected("refusing the name \"\": the name is empty")},
    };
    for (const auto& c : cases) {
        auto got = item_name(c.direction, TransferItem{c.source, "/dest"});
        const std::expected<std::string, std::string> text =
            got ? std::expected<std::string, std::string>(*got) : std::unexpected(got.error().message());
        EXPECT_EQ(text, c.name) << c.source;
    }
}

// ---- a session over sftp-server --------------------------------------------------

class SessionTest : public ::testing::Test {
protected:
    // Connects to a fresh sftp-server that starts in remote_root. Failure throws, since gtest's
    // ASSERT macros can't be used in a constructor. The event receiver is taken here because the
    // session gives it out a single time; tests read it through reports().
    SessionTest() : peer(sftp_server_argv(remote_root)) {
        auto opened = run(FilesSession::connect(peer.stream(runtime.executor())));
        if (!opened) throw std::runtime_error(opened.error().message());
        session = *opened;
        events = session->take_events();
    }
    // Closing needs the runtime and the peer, which are still alive here because members are
    // destroyed after this body. A test that has reset session has closed it itself.
    ~SessionTest() override {
        if (session) run(session->close());
    }

    template <typename T>
    T run(asio::awaitable<T> op) {
        return corvane::testing::block_on(runtime.executor(), std::move(op));
    }

    std::vector<TransferDescriptor> queue(Direction d, std::vector<TransferItem> items,
                                          OverwritePolicy policy = OverwritePolicy::overwrite) {
        auto queued = session->enqueue(d, std::move(items), policy);
        EXPECT_THAT(queued, Succeeds());
        return queued ? *queued : std::vector<TransferDescriptor>{};
    }

    // Every report of `id` up to its final one, keeping the others for later.
    std::vector<TransferEvent> reports(const std::string& id) {
        auto body = [this, id]() -> asio::awaitable<void> {
            // Looks at the stored reports before receiving, so a job whose final report came in
            // while another was awaited returns at once. A received event is filed under its own
            // id: waiting for job 2 first also stores job 1's reports, and a later call for job 1
            // finds them. When the channel ends, the loop stops with what has been stored.
            for (;;) {
                if (!seen[id].empty()) {
                    const auto s = seen[id].back().state;
                    if (s == TransferState::done || s == TransferState::error ||
                        s == TransferState::cancelled)
                        co_return;
                }
                auto e = co_await events->recv();
                if (!e) co_return;
                // std::move is just a cast, so e->id is still intact when the map looks it up; the
                // event is moved later, inside push_back.
                seen[e->id].push_back(std::move(*e));
            }
        };
        // The time limit turns a job that never ends into a test failure instead of a hang. The
        // lambda has a named variable because its coroutine reads this and id from the lambda
        // object, which must live until run returns.
        auto waited = run(rt::timeout(std::chrono::seconds(120), body()));
        EXPECT_TRUE(waited.has_value()) << "no final report for " << id;
        return seen[id];
    }

    TransferEvent final_of(const std::string& id) {
        auto all = reports(id);
        return all.empty() ? TransferEvent{} : all.back();
    }

    // The order of these members matters. The root strings are made from the temp dirs above them,
    // and peer's command line from remote_root. Destruction runs the other way: session and events
    // go first, then peer kills its server, then the temp dirs and the runtime go.
    rt::Runtime runtime{2, 2};
    TempDir local;
    TempDir remote_dir;
    std::string local_root = local.path().string();
    std::string remote_root = remote_dir.path().string();
    SftpPeer peer;
    std::shared_ptr<FilesSession> session;
    std::optional<EventReceiver> events;
    std::map<std::string, std::vector<TransferEvent>> seen;
};

TEST_F(SessionTest, ABatchWithOneUnnamedItemQueuesNothing) {
    put_file(local / "a", "a");
    // The first two items are fine and the third has no name. Nothing of the batch may start, so
    // the test looks for any sign of the good items: an active transfer or a queued report.
    auto refused = session->enqueue(Direction::upload,
                                    {{(local / "a").string(), remote_root},
                                     {(local / "a").string(), remote_root},
                                     {local_root + "/..", remote_root}},
                                    OverwritePolicy::overwrite);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), local_root + "/.. has no file name to transfer");
    EXPECT_FALSE(session->has_active_transfers());
    EXPECT_FALSE(events->try_recv());
    EXPECT_FALSE(session->take_events()) << "the receiver is handed out once";
}

TEST_F(SessionTest, JobsRunInOrderAndACancelledQueuedJobReportsOnlyThat) {
    // 8 MiB keep the worker busy long enough for the second job to be still waiting when it is
    // cancelled. A small first file could finish before that, and the second job would then run.
    put_file(local / "big", random_bytes(8u << 20, 1));
    put_file(local / "small", "small");
    const auto first = queue(Direction::upload, {{(local / "big").string(), remote_root}});
    const auto second = queue(Direction::upload, {{(local / "small").string(), remote_root}});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].id, second[0].id);
    EXPECT_EQ(first[0].name, "big");
    EXPECT_TRUE(session->has_active_transfers());
    EXPECT_TRUE(session->cancel_transfer(second[0].id));
    EXPECT_TRUE(session->cancel_transfer(second[0].id)) << "still known until the worker is done with it";

    EXPECT_EQ(final_of(first[0].id).state, TransferState::done);
    const auto cancelled = reports(second[0].id);
    ASSERT_EQ(cancelled.size(), 2u);
    EXPECT_EQ(cancelled[0].state, TransferState::queued);
    EXPECT_EQ(cancelled[0].name, "small");
    EXPECT_EQ(cancelled[1].state, TransferState::cancelled);
    EXPECT_FALSE(fs::exists(remote_dir / "small"));
    EXPECT_EQ(file_text(remote_dir / "big"), file_text(local / "big"));
}

// An overwriting job never swaps a file and a folder: the entry fails with a
// clear error and what is on the server stays as it was.
TEST_F(SessionTest, AFileAndAFolderOfOneNameNeverReplaceEachOther) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::string error;
    };
    // Each setup makes x one kind locally and the other kind remotely. The file inside the remote
    // folder, and the remote file itself, hold "kept" so that a replacement or a loss would show
    // in the text.
    const Case cases[] = {
        {"a file onto a folder",
         [&] {
             put_file(local / "x", "new");
             fs::create_directory(remote_dir / "x");
             put_file(remote_dir / "x" / "keep", "kept");
         },
         "remote rename failed for " + remote_root +
             "/x: a folder of that name is there; a file never replaces a folder"},
        {"a folder onto a file",
         [&] {
             fs::create_directory(local / "x");
             put_file(local / "x" / "inner", "new");
             put_file(remote_dir / "x", "kept");
         },
         "remote mkdir failed for " + remote_root +
             "/x: a file of that name is there; a folder never replaces a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(local / "x");
        fs::remove_all(remote_dir / "x");
        c.setup();
        const auto before = remote_dir.names();
        const auto job = queue(Direction::upload, {{(local / "x").string(), remote_root}});
        ASSERT_EQ(job.size(), 1u);
        const auto last = final_of(job[0].id);
        EXPECT_EQ(last.state, TransferState::error);
        EXPECT_EQ(last.error, c.error);
        EXPECT_EQ(remote_dir.names(), before) << "no partial or aside file is left";
        if (fs::is_directory(remote_dir / "x")) {
            EXPECT_EQ(file_text(remote_dir / "x" / "keep"), "kept");
        } else {
            EXPECT_EQ(file_text(remote_dir / "x"), "kept");
        }
    }
}

TEST_F(SessionTest, CancelAllAndALostStreamRefuseLaterBatches) {
    put_file(local / "a", "a");
    session->cancel_all();
    EXPECT_THAT(session->enqueue(Direction::upload, {}, OverwritePolicy::overwrite),
                FailsWith("the file-transfer session is closed — reconnect to continue"));

    SftpPeer other(sftp_server_argv(remote_root));
    auto opened = run(FilesSession::connect(other.stream(runtime.executor())));
    ASSERT_TRUE(opened);
    // The killed child stays a zombie until the destructor of other waits for it, so its pid can't
    // pass to another process before the signals sent there.
    other.signal(SIGKILL);
    // The next request finds the stream gone and marks the session closed.
    EXPECT_THAT(run((*opened)->remote()->list_dir("/")),
                FailsWith("the file-transfer session is closed — reconnect to continue"));
    EXPECT_TRUE((*opened)->closed_receiver().borrow());
    EXPECT_THAT((*opened)->enqueue(Direction::upload, {{(local / "a").string(), remote_root}},
                                   OverwritePolicy::overwrite),
                FailsWith("the file-transfer session is closed — reconnect to continue"));
}

TEST_F(SessionTest, SkippedAndEmptyJobsEndDoneWithTheirCounts) {
    put_file(local / "cfg", "new");
    put_file(remote_dir / "cfg", "old");
    fs::create_directories(local / "empty");
    const auto skip =
        queue(Direction::upload, {{(local / "cfg").string(), remote_root}}, OverwritePolicy::skip);
    const auto empty = queue(Direction::upload, {{(local / "empty").string(), remote_root}});
    const auto skipped = final_of(skip[0].id);
    // A skip is no error: the job ends as done, with the file in files_total (1), absent from
    // files_done (0) and named in a warning.
    EXPECT_EQ(skipped.state, TransferState::done);
    EXPECT_EQ(skipped.files_total, 1u);
    EXPECT_EQ(skipped.files_done, 0u);
    EXPECT_THAT(skipped.warnings, ElementsAre("skipped cfg (already exists)"));
    EXPECT_EQ(file_text(remote_dir / "cfg"), "old");
    const auto made = final_of(empty[0].id);
    EXPECT_EQ(made.state, TransferState::done);
    EXPECT_EQ(made.files_total, std::nullopt);
    EXPECT_EQ(made.files_done, 0u);
    EXPECT_TRUE(fs::is_directory(remote_dir / "empty"));
}

TEST_F(SessionTest, AFolderTooDeepFailsTheJobAfterTheLevelsAbove) {
    // Folders 0..64 levels below the root, one file in the deepest.
    fs::path deepest = local / "root";
    // With root as level 0, the 64 appended folders end at level 64. The job creates that folder
    // but fails before copying f into it, and the folders made so far stay on the server.
    for (int i = 0; i < 64; ++i) deepest /= "d";
    fs::create_directories(deepest);
    put_file(deepest / "f", "f");
    const auto job = queue(Direction::upload, {{(local / "root").string(), remote_root}});
    const auto last = final_of(job[0].id);
    EXPECT_EQ(last.state, TransferState::error);
    EXPECT_EQ(last.error, "directory depth in a recursive upload exceeded Corvane's safety limit of 64");
    fs::path remote_deepest = remote_dir / "root";
    for (int i = 0; i < 64; ++i) remote_deepest /= "d";
    EXPECT_TRUE(fs::is_directory(remote_deepest)) << "made when its parent was listed";
    EXPECT_FALSE(fs::exists(remote_deepest / "f"));
}

TEST_F(SessionTest, AnUploadNeverReadsThroughALocalLink) {
    // Many files ahead of the subfolder, which the walk opens only after the
    // tree's own files: time to swap it for a link once it has been listed.
    fs::create_directories(local / "tree" / "sub");
    put_file(local / "tree" / "sub" / "mine", "mine");
    for (int i = 0; i < 2000; ++i) put_file(local / "tree" / ("f" + std::to_string(i)), "f");
    TempDir elsewhere;
    put_file(elsewhere / "secret", "secret");
    const auto job = queue(Direction::upload, {{(local / "tree").string(), remote_root}});

    // A file on the device means the tree has been listed.
    auto any_file_uploaded = [&] {
        // The remote folder may not exist yet. With an error code the iterator then equals the end
        // iterator and the loop does nothing, where the throwing form would end the test.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(remote_dir / "tree", ec))
            if (e.is_regular_file(ec) && e.path().filename().string().starts_with("f")) return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!any_file_uploaded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The real folder moves aside and a link to elsewhere takes its name. Opening sub through the
    // link would succeed, since its target is a folder; the expected error 20, ENOTDIR, shows that
    // the link was not followed.
    fs::rename(local / "tree" / "sub", local / "tree" / "sub.real");
    fs::create_directory_symlink(elsewhere.path(), local / "tree" / "sub");

    const auto last = final_of(job[0].id);
    EXPECT_EQ(last.state, TransferState::error);
    EXPECT_EQ(last.error, "local open failed for " + local_root + "/tree/sub: Not a directory (os error 20)");
    EXPECT_FALSE(fs::exists(remote_dir / "tree" / "sub" / "secret"));
}

// A local name that is not UTF-8 would reach the server as text with a
// substitute character, and two such names as one: each is refused by name,
// and nothing is written under another name.
TEST_F(SessionTest, LocalNamesThatAreNotUtf8AreRefusedNeverRenamed) {
    fs::create_directories(local / "tree");
    // In UTF-8 the bytes e9 and e8 each open a three-byte character, and here nothing follows
    // them, so neither name is valid.
    put_file(local / "tree" / "caf\xe9", "latin-1");
    put_file(local / "tree" / "caf\xe8", "other");
    put_file(local / "tree" / "ok", "ok");
    const auto job = queue(Direction::upload, {{(local / "tree").string(), remote_root}});
    const auto last = final_of(job[0].id);
    EXPECT_EQ(last.state, TransferState::done) << last.error.value_or("");
    // ef bf bd is U+FFFD, the replacement character. Both bad bytes turn into it, so the two
    // warnings read the same and the order in which the folder is listed has no effect on the
    // check.
    const std::string refused =
        "skipped \"caf\xef\xbf\xbd\": the name is not valid UTF-8 and would reach the "
        "server as another name";
    EXPECT_THAT(last.warnings, ElementsAre(refused, refused));
    EXPECT_EQ(std::vector<std::string>{"ok"}, names_in(remote_dir / "tree"));
    EXPECT_EQ(file_text(local / "tree" / "caf\xe9"), "latin-1");

    // One such file on its own: the batch is refused before anything starts.
    auto single = session->enqueue(Direction::upload, {{(local / "tree" / "caf\xe9").string(), remote_root}},
                                   OverwritePolicy::overwrite);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message(),
              "refusing the name \"caf\xef\xbf\xbd\": " + std::string(message(NameError::not_utf8)));
}

// The partial file's name adds the job id to the entry's name; names up to
// the file system's limit still travel both ways, and two long names that
// begin alike stay apart.
TEST_F(SessionTest, NamesUpToTheFileSystemLimitTravelBothWays) {
    // Lengths in bytes: 250, 240 + 10 = 250, 206, and 127 * 2 + 1 = 255, the longest name Linux
    // file systems commonly allow. The first two differ from byte 241 on, so merely cutting them
    // short for a partial name could make them equal. In the last one the repeated character takes
    // two bytes, so a cut at an odd length would split it.
    const std::vector<std::string> names{std::string(250, 'a'), std::string(240, 'a') + std::string(10, 'b'),
                                         std::string(206, 'c'), [] {
                                             std::string n;
                                             for (int i = 0; i < 127; ++i) n += "\xc3\xa9";
                                             return n + "x";
                                         }()};
    fs::create_directories(local / "long");
    for (std::size_t i = 0; i < names.size(); ++i)
        put_file(local / "long" / names[i], "file " + std::to_string(i));
    put_file(local / names[0], "alone");

    // Two items make two jobs, one for the folder and one for a single file, so long names are
    // tried both as an entry of a tree and as the item itself.
    const auto up = queue(Direction::upload, {{(local / "long").string(), remote_root},
                                              {(local / names[0]).string(), remote_root}});
    ASSERT_EQ(up.size(), 2u);
    for (const auto& d : up)
        EXPECT_EQ(final_of(d.id).state, TransferState::done) << final_of(d.id).error.value_or("");
    fs::create_directories(local / "back");
    const auto down = queue(Direction::download, {{remote_root + "/long", (local / "back").string()},
                                                  {remote_root + "/" + names[0], (local / "back").string()}});
    ASSERT_EQ(down.size(), 2u);
    for (const auto& d : down)
        EXPECT_EQ(final_of(d.id).state, TransferState::done) << final_of(d.id).error.value_or("");

    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names_in(remote_dir / "long"), sorted);
    EXPECT_EQ(names_in(local / "back" / "long"), sorted);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(file_text(remote_dir / "long" / names[i]), "file " + std::to_string(i));
        EXPECT_EQ(file_text(local / "back" / "long" / names[i]), "file " + std::to_string(i));
    }
    EXPECT_EQ(file_text(local / "back" / names[0]), "alone");
}

TEST_F(SessionTest, ADownloadNeverWritesThroughALocalLink) {
    fs::create_directories(remote_dir / "logs" / "sub" / "deeper");
    put_file(remote_dir / "logs" / "x", "x");
    put_file(remote_dir / "logs" / "sub" / "y", "y");
    put_file(remote_dir / "logs" / "sub" / "deeper" / "z", "z");
    TempDir elsewhere;

    // At the folder's own name: nothing is transferred.
    fs::create_directory_symlink(elsewhere.path(), local / "logs");
    // The destination folder plus the item's name gives local/logs, which is the link. The job
    // still ends as done, with a warning, and elsewhere must stay empty because files written
    // through the link would land there.
    auto job = queue(Direction::download, {{remote_root + "/logs", local_root}});
    auto last = final_of(job[0].id);
    EXPECT_EQ(last.state, TransferState::done);
    EXPECT_THAT(last.warnings, ElementsAre("refused " + local_root +
                                           "/logs: a symlink already exists at the download destination"));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    // At a subfolder's name: that branch alone is left out.
    fs::remove(local / "logs");
    fs::create_directory(local / "logs");
    fs::create_directory_symlink(elsewhere.path(), local / "logs" / "sub");
    job = queue(Direction::download, {{remote_root + "/logs", local_root}});
    last = final_of(job[0].id);
    EXPECT_EQ(last.state, TransferState::done) << last.error.value_or("");
    EXPECT_THAT(last.warnings,
                ElementsAre("skipped sub (a local symlink already exists at the destination)"));
    EXPECT_EQ(file_text(local / "logs" / "x"), "x");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// The regular files under `root` as names relative to it; fails on a partial.
std::vector<std::string> whole_files_below(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().lexically_relative(root).string();
        EXPECT_EQ(name.find("corvanepart"), std::string::npos) << name << " was left behind";
        names.push_back(name);
    }
    return names;
}

// Small files are copied several at once: a failed one, or a cancel, stops
// the rest, each of which removes its own partial file; files already in
// place are whole and counted.
TEST_F(SessionTest, SmallFilesCopiedAtOnceStopWholeAtAFailureOrACancel) {
    constexpr unsigned files = 1000;
    fs::create_directories(local / "tree" / "sub");
    // Sizes run from 1 byte to 1 + 999 * 13 = 12,988 bytes, and the index is also the seed, so
    // files differ in length and content. A truncated copy or one under the wrong name fails the
    // comparison.
    for (unsigned i = 0; i < files; ++i)
        put_file(local / "tree" / "sub" / ("f" + std::to_string(i)), random_bytes(1 + i * 13, i));
    // Holds for a failure and for a cancel alike: what is on the server is complete, equals its
    // source, and is counted. If files_done were raised before a file had its final name, the two
    // counts could differ.
    auto check_remote = [&](const fs::path& remote_tree, const TransferEvent& last) {
        const auto copied = whole_files_below(remote_tree);
        for (const auto& name : copied)
            EXPECT_EQ(file_text(remote_tree / name), file_text(local / "tree" / name));
        EXPECT_EQ(last.files_done, copied.size());
        return copied.size();
    };

    // The fake fails its 40th write, in whatever order the files reach it.
    SftpPeer failing(testing_support::sftp_fake_argv({"--fail-write", "40"}));
    auto opened = run(FilesSession::connect(failing.stream(runtime.executor())));
    ASSERT_TRUE(opened) << opened.error().message();
    auto failing_session = *opened;
    // reports() reads whatever receiver is in events, so the failing session's takes its place for
    // this part. The fixture's own is kept and put back later; take_events can't supply it a
    // second time.
    auto own_events = std::move(events);
    events = failing_session->take_events();
    TempDir failing_root;
    fs::create_directories(failing_root / "tree" / "sub");
    auto queued = failing_session->enqueue(Direction::upload,
                                           {{(local / "tree").string(), failing_root.path().string()}},
                                           OverwritePolicy::overwrite);
    ASSERT_TRUE(queued);
    auto last = final_of((*queued)[0].id);
    EXPECT_EQ(last.state, TransferState::error);
    EXPECT_THAT(last.error.value_or(""), ::testing::HasSubstr("Failure: disk"));
    EXPECT_LT(check_remote(failing_root / "tree", last), files);
    run(failing_session->close());

    // Cancelled while the server is held: the copies in flight end then.
    events = std::move(own_events);
    const auto job = queue(Direction::upload, {{(local / "tree").string(), remote_root}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto started = [&] {
        std::error_code ec;
        return fs::exists(remote_dir / "tree" / "sub", ec) && !fs::is_empty(remote_dir / "tree" / "sub", ec);
    };
    while (!started() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // SIGSTOP freezes the server, so the job can't finish its remaining files before the cancel is
    // registered. SIGCONT has to come before the wait: requests already sent, and the removal of
    // partial files, need a server that answers.
    peer.signal(SIGSTOP);
    EXPECT_TRUE(session->cancel_transfer(job[0].id));
    peer.signal(SIGCONT);
    last = final_of(job[0].id);
    EXPECT_EQ(last.state, TransferState::cancelled);
    EXPECT_LT(check_remote(remote_dir / "tree", last), files);
}

TEST_F(SessionTest, CloseWaitsForTheWorkerOnlyAsLongAsItRuns) {
    // 24 MiB, so that the copy is still going when close is called right after queueing.
    put_file(local / "big", random_bytes(24u << 20, 2));
    const auto job = queue(Direction::upload, {{(local / "big").string(), remote_root}});
    const auto started = std::chrono::steady_clock::now();
    run(session->close());
    // Dropping the pointer makes the fixture's destructor skip its own close. The receiver lives
    // in events, apart from the session, so the last report can still be read afterwards.
    session.reset();
    // The running copy saw its cancellation and removed its partial file.
    const auto last = final_of(job[0].id);
    EXPECT_EQ(last.state, TransferState::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_FALSE(fs::exists(remote_dir / "big"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(remote_dir.path())) left.push_back(e.path().filename());
    EXPECT_THAT(left, IsEmpty());
}

// ---- limits of a whole-tree job or delete -------------------------------------

TEST_F(SessionTest, WalksStopAtTheirEntryLimits) {
    EXPECT_EQ(SftpLimits{}.max_walk_entries, 100000u);
    EXPECT_EQ(SftpLimits{}.max_delete_entries, 50000u);
    EXPECT_EQ(session->remote()->max_delete_entries(), 50000u);

    SftpLimits limits;
    limits.max_walk_entries = 50;
    limits.max_delete_entries = 50;
    SftpPeer other(sftp_server_argv(remote_root));
    auto opened = run(FilesSession::connect(other.stream(runtime.executor()), limits));
    ASSERT_THAT(opened, Succeeds());
    auto small = *opened;
    auto small_events = *small->take_events();
    // The counterpart of reports() for this second session: it reads small_events and drops events
    // of other ids and states instead of storing them. That suffices because each job is awaited
    // before the next is queued.
    auto final_report = [&](const std::string& id) {
        auto wait = [&]() -> asio::awaitable<TransferEvent> {
            for (;;) {
                auto e = co_await small_events.recv();
                if (!e) co_return TransferEvent{};
                if (e->id == id && (e->state == TransferState::done || e->state == TransferState::error))
                    co_return *e;
            }
        };
        auto got = run(rt::timeout(std::chrono::seconds(120), wait()));
        return got ? *got : TransferEvent{};
    };
    auto count = [](const fs::path& p) {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(p), fs::directory_iterator()));
    };
    // The folder counts as an entry of its parent.
    auto make_tree = [](const fs::path& root, std::size_t entries) {
        // sub is entry 1 and the files 1 to entries - 1 are the rest; root isn't counted. For 50
        // that is sub plus 49 files, just at the limit. For 51 there are 50 files, and the one
        // past the limit fails the job, so in both cases 49 files are expected at the destination.
        fs::create_directories(root / "sub");
        for (std::size_t i = 1; i < entries; ++i) put_file(root / "sub" / std::to_string(i), "");
    };

    struct Case {
        Direction direction;
        std::size_t entries;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {Direction::upload, 50, std::nullopt},
        {Direction::upload, 51, "entries in a recursive upload exceeded Corvane's safety limit of 50"},
        {Direction::download, 50, std::nullopt},
        {Direction::download, 51, "entries in a recursive download exceeded Corvane's safety limit of 50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.entries));
        // from and to swap roles with the direction without any change to the paths: the server
        // runs on this machine, so an absolute path names the same folder on either side. New
        // folders for each case keep the counts apart.
        TempDir from, to;
        make_tree(from / "t", c.entries);
        const std::string source = (from / "t").string();
        auto job = small->enqueue(c.direction, {{source, to.path().string()}}, OverwritePolicy::overwrite);
        ASSERT_THAT(job, Succeeds());
        const auto last = final_report((*job)[0].id);
        EXPECT_EQ(last.error, c.error);
        EXPECT_EQ(last.state, c.error ? TransferState::error : TransferState::done);
        // What was copied before the limit stays.
        EXPECT_EQ(count(to / "t" / "sub"), 49u);
    }

    // The delete counts the same way: sub and its 49 files make 50 and are removed along with t,
    // while one more file brings the error. sub is still there then, since a folder can go only
    // after its contents.
    for (std::size_t entries : {50u, 51u}) {
        TempDir tree;
        make_tree(tree / "t", entries);
        auto deleted = run(small->remote()->delete_entry((tree / "t").string(), true));
        if (entries == 50) {
            EXPECT_THAT(deleted, Succeeds());
            EXPECT_FALSE(fs::exists(tree / "t"));
        } else {
            EXPECT_THAT(deleted,
                        FailsWith("entries in a recursive delete exceeded Corvane's safety limit of 50"));
            EXPECT_TRUE(fs::exists(tree / "t" / "sub"));
        }
    }
    run(small->close());
}

// ---- remote delete ------------------------------------------------------------------

TEST_F(SessionTest, ARecursiveDeleteRemovesLinksAsLinksAndStopsAtItsLimits) {
    const auto& fsys = *session->remote();
    // The tree under t has a file, a nested file, an empty folder and a link out of the tree to
    // the local folder. keep lies behind that link, so a delete that followed it would remove
    // keep.
    fs::create_directories(remote_dir / "t" / "sub" / "inner");
    put_file(remote_dir / "t" / "a", "a");
    put_file(remote_dir / "t" / "sub" / "b", "b");
    put_file(local / "keep", "keep");
    fs::create_directory_symlink(local.path(), remote_dir / "t" / "sub" / "out");

    EXPECT_THAT(run(fsys.delete_entry(remote_root + "/t", false)),
                FailsWith(::testing::StartsWith("remote delete failed for " + remote_root + "/t: ")));
    EXPECT_TRUE(fs::exists(remote_dir / "t" / "a"));
    // The recursive flag doesn't make the delete enter a link: out goes, and keep behind it
    // remains.
    EXPECT_THAT(run(fsys.delete_entry(remote_root + "/t/sub/out", true)), Succeeds());
    EXPECT_EQ(file_text(local / "keep"), "keep");
    EXPECT_THAT(run(fsys.delete_entry(remote_root + "/t", true)), Succeeds());
    EXPECT_FALSE(fs::exists(remote_dir / "t"));
    // A path already gone is an error, not a success: the delete stats the entry first and stops
    // there.
    EXPECT_THAT(run(fsys.delete_entry(remote_root + "/t", true)),
                FailsWith(::testing::StartsWith("remote stat failed for " + remote_root + "/t: ")));

    fs::path deep = remote_dir / "deep";
    // The 64 folders below deep are far fewer than the 50,000 entries allowed, so it is the depth
    // that ends this delete.
    for (int i = 0; i < 64; ++i) deep /= "d";
    fs::create_directories(deep);
    EXPECT_THAT(run(fsys.delete_entry(remote_root + "/deep", true)),
                FailsWith("recursive delete depth exceeded Corvane's safety limit of 64"));
}

}  // namespace
}  // namespace corvane::files
