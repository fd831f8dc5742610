// File sessions through corvane-ipc against real sshd: opening (directly and
// through a jump host), the remote pane, transfers of whole trees both ways,
// lost and reopened sessions, and the cases where an old or a foreign file
// must survive.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "support/ipc_driver.hpp"
#include "support/ssh_lab.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using corvane::testing::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Compared whole by FailsWith after a session is lost. Listing and enqueueing must both give this
// text, which differs from the "not found" answer for an unknown id.
constexpr const char* closed_text = "the file-transfer session is closed — reconnect to continue";

// The argument becomes the rest of sshd's Subsystem line, so it may carry options, as in
// "/usr/lib/openssh/sftp-server -P posix-rename". An empty string leaves the line out, and sshd
// then refuses a request for sftp.
test_peers::Sshd::Options with_sftp(std::string subsystem = "/usr/lib/openssh/sftp-server") {
    test_peers::Sshd::Options options;
    if (!subsystem.empty()) options.config.push_back("Subsystem sftp " + subsystem);
    return options;
}

// A file that cannot be opened reads as an empty string. For an empty file, equal contents
// therefore do not prove that the copy exists; the tree test settles that with mtime_of, which
// gives -1 for a missing name.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The standard fixes mt19937's output for a given seed, so a failing run can be repeated with the
// same bytes. Each character keeps the low eight bits of one output.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// lutimes changes a link itself, not what it points to, and sets the access time as well. The
// ASSERT leaves only this helper: the failure is recorded, but the calling test goes on.
void set_mtime(const fs::path& p, std::time_t t) {
    const struct timeval times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
}

// Like set_mtime, this looks at the name itself and does not follow a link. Fractions of a second
// are dropped.
std::time_t mtime_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return st.st_mtime;
}

// Every name under `root` that a copy left behind half-done.
std::vector<std::string> partials_under(const fs::path& root) {
    std::vector<std::string> found;
    // The match is on the full path, so files inside a half-done folder are found as well. The
    // iterator does not descend through links to folders, and it throws if `root` does not exist.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().string().find(".corvanepart") != std::string::npos ||
            e.path().string().find(".corvaneold") != std::string::npos)
            found.push_back(e.path().string());
    return found;
}

// The final report of a transfer.
Json final_report(IpcDriver& d, const std::string& transfer_id,
                  std::chrono::seconds timeout = std::chrono::seconds(300)) {
    // Polls the events received so far until a terminal state appears. Reading them does not use
    // them up: the tree test calls reports_of after this and still finds the "queued" report.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : d.events()) {
            if (e.name != "files:transfer:update" || e.payload["id"] != transfer_id) continue;
            const std::string state = e.payload["state"];
            // "queued" and "running" are passed over. An error or a cancellation ends the wait
            // just as success does, so the caller must check the state.
            if (state == "done" || state == "error" || state == "cancelled") return e.payload;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Null marks a timeout, as a real report is an object.
    return Json(nullptr);
}

// Keeps the order of arrival, which the tree test relies on when it checks the first and second
// report by position.
std::vector<Json> reports_of(IpcDriver& d, const std::string& transfer_id) {
    std::vector<Json> out;
    for (const auto& e : d.events())
        if (e.name == "files:transfer:update" && e.payload["id"] == transfer_id) out.push_back(e.payload);
    return out;
}

// The destination is the folder to copy into, and the final name comes from the source: an item
// for local/blob with the remote folder as destination lands as remote/blob.
Json item(const std::string& source, const std::string& dest) {
    return Json{{"source_path", source}, {"dest_dir", dest}};
}

// The sshd servers are shared by the whole suite, while each test gets its own driver, inventory
// and empty folders. Remote files thus cannot leak between tests, but damage to a server could
// reach a later one.
class FilesE2E : public ::testing::Test {
protected:
    // gtest runs this once for each fixture class, so the derived fixture below starts a lab of
    // its own after this suite's was deleted. All the pointers have to be set here again. They
    // point at servers the lab owns, so none may be used after TearDownTestSuite.
    static void SetUpTestSuite() {
        lab = new SshLab();
        jump = &lab->start(with_sftp());
        target = &lab->start(with_sftp());
        no_subsystem = &lab->start(with_sftp(""));
        // sleep starts as the subsystem but never speaks SFTP. It has to outlast the driver's
        // start deadline, or the timeout text would not be what the test sees.
        silent = &lab->start(with_sftp("/bin/sleep 30"));
        // sftp-server's -P option refuses the listed requests. Here plain rename still works, but
        // the variant that replaces an existing file does not; the next server refuses both.
        no_posix_rename = &lab->start(with_sftp("/usr/lib/openssh/sftp-server -P posix-rename"));
        no_rename = &lab->start(with_sftp("/usr/lib/openssh/sftp-server -P rename,posix-rename"));
        // The fake server is a script run from the source tree, so CORVANE_SOURCE_DIR must name a
        // tree that is present when the test runs, not just when it is built.
        short_reads = &lab->start(with_sftp(fmt::format(
            "/usr/bin/python3 {}/lib/files/tests/sftp_fake.py --short-reads", CORVANE_SOURCE_DIR)));
    }
    static void TearDownTestSuite() { delete lab; }

    // The default argument lets TEST_F build the fixture without arguments, while a derived
    // fixture can add variables to the driver's environment.
    explicit FilesE2E(std::vector<std::pair<std::string, std::string>> extra_env = {}) {
        // The stream is a temporary, so the inventory is flushed and closed at the end of this
        // statement, before the driver starts. "behind" has the same port as "target" and differs
        // only in going through "jump".
        std::ofstream(dir / "corvane.toml")
            << SshLab::device("jump", jump->port()) << SshLab::device("target", target->port())
            << SshLab::device("behind", target->port(), "jump_via = \"jump\"")
            << SshLab::device("nosub", no_subsystem->port()) << SshLab::device("silent", silent->port())
            << SshLab::device("noposix", no_posix_rename->port())
            << SshLab::device("norename", no_rename->port()) << SshLab::device("short", short_reads->port())
            << lab->auth();
        fs::create_directories(dir / "home");
        auto env = lab_env(dir.path());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // Started last, since the inventory, the home folder and the environment must be ready by
        // then. The optional is what allows the start to wait until the constructor's body has
        // run.
        m_driver.emplace(env);
    }

    IpcDriver& d() { return *m_driver; }

    // files_connect's session id, or the test fails.
    std::string connect(const std::string& device) {
        auto r = call_trusting(d(), "files_connect", {{"deviceId", device}});
        EXPECT_THAT(r, Succeeds());
        // A function that returns a value cannot use ASSERT, so a failed connect yields an empty
        // id. Callers check for that and stop before using it.
        return r ? (*r)["session_id"].get<std::string>() : std::string();
    }

    // Queues one item and returns the final report.
    Json transfer(const std::string& session, const std::string& direction, const Json& items,
                  const std::string& policy = "overwrite") {
        // This command takes its fields in snake_case inside an "args" object, unlike the session
        // commands, which take "sessionId" at the top level.
        auto queued = d().call(
            "files_enqueue",
            {{"args",
              {{"session_id", session}, {"direction", direction}, {"items", items}, {"policy", policy}}}});
        EXPECT_THAT(queued, Succeeds());
        // An empty `items` is answered with an empty list, so there may be no first job to index.
        if (!queued || queued->empty()) return Json(nullptr);
        // Only the first job is waited for, so a call with several items would return while others
        // may still be running.
        return final_report(d(), (*queued)[0]["id"]);
    }

    static inline SshLab* lab = nullptr;
    static inline test_peers::Sshd* jump = nullptr;
    static inline test_peers::Sshd* target = nullptr;
    static inline test_peers::Sshd* no_subsystem = nullptr;
    static inline test_peers::Sshd* silent = nullptr;
    static inline test_peers::Sshd* no_posix_rename = nullptr;
    static inline test_peers::Sshd* no_rename = nullptr;
    static inline test_peers::Sshd* short_reads = nullptr;
    corvane::testing::TempDir dir;
    // The servers run on this machine as root: a remote path is a path here.
    corvane::testing::TempDir remote;
    corvane::testing::TempDir local;

private:
    // Declared after the folders so that it is destroyed before them: members go in reverse order,
    // and the driver ends while its files still exist.
    std::optional<IpcDriver> m_driver;
};

TEST_F(FilesE2E, ATreeGoesUpAndComesBackWithItsBytesAndTimes) {
    auto opened = call_trusting(d(), "files_connect", {{"deviceId", "target"}});
    ASSERT_THAT(opened, Succeeds());
    const std::string id = (*opened)["session_id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ((*opened)["label"], "target");
    EXPECT_EQ((*opened)["home"], "/root");
    EXPECT_THAT(keys_of(*opened), ::testing::ElementsAre("session_id", "label", "home"));

    auto home = d().call("files_list_dir", {{"sessionId", id}, {"path", "."}});
    ASSERT_THAT(home, Succeeds());
    EXPECT_EQ((*home)["path"], "/root");

    // Sizes around the copy's chunk, an empty file and one of many chunks,
    // nested folders, and two entries a copy must pass over.
    const fs::path src = local / "tree";
    fs::create_directories(src / "sub" / "deeper");
    // 131072 bytes is 128 KiB, so the three middle files fall one byte short of it, exactly on it
    // and one byte past it. The last one, 20 MiB, is 160 such pieces.
    const std::vector<std::pair<std::string, std::size_t>> files{
        {"empty", 0},           {"a131071", 131071}, {"sub/a131072", 131072}, {"sub/deeper/a131073", 131073},
        {"sub/big", 20u << 20},
    };
    unsigned seed = 1;
    for (const auto& [name, size] : files) {
        write_file(src / name, random_bytes(size, seed++));
        // `seed` has already moved on here: "empty" is filled with seed 1 and dated 1500000002,
        // "sub/big" with seed 5 and dated 1500000006. The times differ from one another and lie in
        // the past, so neither a mix-up nor a copy stamped with the current time can pass.
        set_mtime(src / name, 1500000000 + static_cast<std::time_t>(seed));
    }
    // The relative target resolves beside the link, so this is a working link to a regular file.
    // It is skipped for being a link, not for being broken.
    fs::create_symlink("empty", src / "link");
    // Opening a pipe for plain reading blocks until a writer appears, so the copy has to recognise
    // it by type first.
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);

    const Json up = transfer(id, "upload", Json::array({item(src.string(), remote.path().string())}));
    ASSERT_EQ(up["state"], "done") << up.dump();
    // Compared without order because a directory may be listed in any order. Skipped entries add
    // warnings but leave the state "done", and they do not count in files_done.
    EXPECT_THAT(up["warnings"].get<std::vector<std::string>>(),
                UnorderedElementsAre("skipped symlink link", "skipped pipe (not a regular file)"));
    EXPECT_EQ(up["skipped"], 2);
    EXPECT_EQ(up["files_done"], files.size());

    // A separate folder, so that the download cannot overwrite the originals it is compared with.
    const fs::path back = local / "back";
    fs::create_directories(back);
    const Json down =
        transfer(id, "download", Json::array({item((remote / "tree").string(), back.string())}));
    ASSERT_EQ(down["state"], "done") << down.dump();

    for (const auto& [name, size] : files) {
        const std::string original = read_all(src / name);
        EXPECT_EQ(read_all(remote / "tree" / name), original) << name;
        EXPECT_EQ(read_all(back / "tree" / name), original) << name;
        EXPECT_EQ(mtime_of(remote / "tree" / name), mtime_of(src / name)) << name;
        EXPECT_EQ(mtime_of(back / "tree" / name), mtime_of(src / name)) << name;
    }
    EXPECT_FALSE(fs::exists(remote / "tree" / "link"));
    EXPECT_FALSE(fs::exists(remote / "tree" / "pipe"));
    EXPECT_THAT(partials_under(remote.path()), IsEmpty());
    EXPECT_THAT(partials_under(back), IsEmpty());

    // The first report of every job is "queued", its last the final one.
    const auto reports = reports_of(d(), up["id"]);
    // Queued, running and done make three at least. This has to be an ASSERT because the lines
    // below index into the list.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front()["state"], "queued");
    EXPECT_EQ(reports.front()["session_id"], id);
    EXPECT_EQ(reports[1]["state"], "running");

    // A disconnect the user asked for is no lost connection.
    EXPECT_THAT(d().call("files_disconnect", {{"sessionId", id}}), Succeeds());
    // That an event does not come can only be checked after a wait; counting at once would pass
    // even if a late "closed" were on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count_events(d(), "files:" + id + ":closed"), 0u);
    EXPECT_THAT(d().call("files_disconnect", {{"sessionId", id}}), FailsWith("session " + id + " not found"));
}

TEST_F(FilesE2E, AJumpHostCarriesTheSessionBothWays) {
    // Large enough to cross many windows of the tunnelled channel.
    std::size_t mib = 16;
    // The size in MiB can be set from outside for longer runs; the default gives 16777216 bytes.
    // Text that is not a number is read as 0, which makes the file empty.
    if (const char* v = std::getenv("CORVANE_E2E_JUMP_MIB")) mib = std::strtoul(v, nullptr, 10);
    const std::string id = connect("behind");
    ASSERT_FALSE(id.empty());
    const std::string bytes = random_bytes(mib << 20, 7);
    write_file(local / "blob", bytes);

    const Json up =
        transfer(id, "upload", Json::array({item((local / "blob").string(), remote.path().string())}));
    ASSERT_EQ(up["state"], "done") << up.dump();
    EXPECT_EQ(up["files_total"], 1);
    EXPECT_EQ(up["bytes_done"], bytes.size());
    fs::create_directories(local / "back");
    const Json down =
        transfer(id, "download", Json::array({item((remote / "blob").string(), (local / "back").string())}));
    ASSERT_EQ(down["state"], "done") << down.dump();
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of random bytes.
    EXPECT_TRUE(read_all(remote / "blob") == bytes);
    EXPECT_TRUE(read_all(local / "back" / "blob") == bytes);
}

TEST_F(FilesE2E, AServerWithoutSftpIsRefusedWithItsOwnText) {
    auto refused = call_trusting(d(), "files_connect", {{"deviceId", "nosub"}});
    EXPECT_THAT(refused,
                FailsWith(fmt::format(
                    "the SSH server at 127.0.0.1:{} would not start the 'sftp' subsystem (the device refused "
                    "the subsystem request) — file transfer needs an SFTP server enabled on the device. On "
                    "Junos: `set system services ssh sftp-server`; on Linux/BSD check sshd_config's "
                    "`Subsystem sftp` line.",
                    no_subsystem->port())));
    // A name missing from the inventory gets a different answer from a device that was reached but
    // has no SFTP.
    EXPECT_THAT(call_trusting(d(), "files_connect", {{"deviceId", "nowhere"}}),
                FailsWith("device 'nowhere' not found"));
    // A subsystem that starts but never speaks ends at the start deadline.
    EXPECT_THAT(
        call_trusting(d(), "files_connect", {{"deviceId", "silent"}}),
        FailsWith("timed out starting the SFTP subsystem — the device accepted the connection but did "
                  "not start its SFTP server"));
}

TEST_F(FilesE2E, ALostSftpServerIsReportedOnceAndReconnectKeepsTheId) {
    const std::string id = connect("target");
    ASSERT_FALSE(id.empty());
    // The sftp-server serving this session, killed under it.
    bool killed = false;
    // The search covers just the processes below the target's sshd, so the other servers are left
    // alone. A match is made on the command line, and `killed` holds the result of the last
    // matching kill.
    for (pid_t pid : test_peers::descendants(target->pid())) {
        const std::string exe = test_peers::process_cmdline(pid);
        if (exe.find("sftp-server") != std::string::npos) killed = ::kill(pid, SIGKILL) == 0;
    }
    ASSERT_TRUE(killed);
    // Waiting for the event first removes a race: until the driver has noticed the loss, the calls
    // below might be answered differently.
    const Event closed = d().wait_event("files:" + id + ":closed");
    EXPECT_EQ(closed.payload, (Json{{"session_id", id}, {"reason", "the file-transfer connection closed"}}));
    // The id is still known after the loss, which is what lets files_reconnect take it up again.
    EXPECT_THAT(d().call("files_list_dir", {{"sessionId", id}, {"path", "/"}}), FailsWith(closed_text));
    EXPECT_THAT(d().call("files_enqueue", {{"args",
                                            {{"session_id", id},
                                             {"direction", "download"},
                                             {"items", Json::array({item("/etc/hostname", local.path())})},
                                             {"policy", "overwrite"}}}}),
                FailsWith(closed_text));

    auto reopened = call_trusting(d(), "files_reconnect", {{"sessionId", id}});
    ASSERT_THAT(reopened, Succeeds());
    EXPECT_EQ(*reopened, (Json{{"home", "/root"}}));
    EXPECT_THAT(d().call("files_list_dir", {{"sessionId", id}, {"path", remote.path().string()}}),
                Succeeds());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One in total: the loss was reported once, and neither the refused calls nor the reconnect
    // added another.
    EXPECT_EQ(count_events(d(), "files:" + id + ":closed"), 1u);
    EXPECT_THAT(d().call("files_disconnect", {{"sessionId", id}}), Succeeds());
}

TEST_F(FilesE2E, AnOverwriteKeepsTheOldFileWhenTheServerCannotReplaceIt) {
    struct Case {
        const char* device;
        const char* state;
        bool new_content;
    };
    // Without posix-rename the old file is moved aside first; without any
    // rename the copy fails and the old file stays.
    const std::vector<Case> cases{{"noposix", "done", true}, {"norename", "error", false}};
    // With "noposix" the job ends "done" and cfg holds "new config". With "norename" it ends in
    // "error" and cfg still holds "old config". In both, no partial or set-aside file may stay
    // behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        const std::string id = connect(c.device);
        ASSERT_FALSE(id.empty());
        write_file(local / "cfg", "new config");
        // Written afresh in each round, because the first one leaves "new config" here and the
        // second could then not tell an old file from a replaced one.
        write_file(remote / "cfg", "old config");
        const Json up =
            transfer(id, "upload", Json::array({item((local / "cfg").string(), remote.path().string())}));
        EXPECT_EQ(up["state"], c.state) << up.dump();
        EXPECT_EQ(read_all(remote / "cfg"), c.new_content ? "new config" : "old config");
        EXPECT_THAT(partials_under(remote.path()), IsEmpty());
        EXPECT_THAT(d().call("files_disconnect", {{"sessionId", id}}), Succeeds());
    }
}

TEST_F(FilesE2E, ShortReadsStillGiveTheWholeFile) {
    const std::string id = connect("short");
    ASSERT_FALSE(id.empty());
    // Five pieces of 131072 bytes and a remainder of 44640, so short answers occur in the middle
    // of the file as well as near its end. A copy that took a short read for the end of the file,
    // or left a gap after it, would differ.
    const std::string bytes = random_bytes(700000, 3);
    write_file(remote / "blob", bytes);
    const Json down =
        transfer(id, "download", Json::array({item((remote / "blob").string(), local.path().string())}));
    ASSERT_EQ(down["state"], "done") << down.dump();
    EXPECT_TRUE(read_all(local / "blob") == bytes);
}

TEST_F(FilesE2E, WhatIsNotARegularFileIsRefusedAtOnce) {
    const std::string id = connect("target");
    ASSERT_FALSE(id.empty());
    // Reading /dev/zero never comes to an end, so the refusal must rest on the file's type and not
    // on its content. The upload meets the device on the local side and the download on the remote
    // side, hence the two texts.
    const Json up = transfer(id, "upload", Json::array({item("/dev/zero", remote.path().string())}));
    EXPECT_EQ(up["state"], "error");
    EXPECT_THAT(up["error"].get<std::string>(), HasSubstr("not a regular file"));
    const Json down = transfer(id, "download", Json::array({item("/dev/zero", local.path().string())}));
    EXPECT_EQ(down["state"], "error");
    EXPECT_THAT(down["error"].get<std::string>(), HasSubstr("a character device"));
    // "zero" is the name a copy would have taken from its source path.
    EXPECT_FALSE(fs::exists(remote / "zero"));
    EXPECT_FALSE(fs::exists(local / "zero"));
    EXPECT_THAT(partials_under(remote.path()), IsEmpty());
    EXPECT_THAT(partials_under(local.path()), IsEmpty());
}

TEST_F(FilesE2E, APlantedLocalLinkIsReplacedNeverWrittenThrough) {
    const std::string id = connect("target");
    ASSERT_FALSE(id.empty());
    write_file(remote / "config", "from the device");
    corvane::testing::TempDir elsewhere;
    write_file(elsewhere / "precious", "keep me");
    // The link sits exactly where the download will put its file, so writing through it would
    // destroy "precious".
    fs::create_symlink(elsewhere / "precious", local / "config");
    const Json down =
        transfer(id, "download", Json::array({item((remote / "config").string(), local.path().string())}));
    ASSERT_EQ(down["state"], "done") << down.dump();
    // The three checks belong together: the name is no longer a link, it holds the new bytes, and
    // the link's old target is unchanged.
    EXPECT_FALSE(fs::is_symlink(local / "config"));
    EXPECT_EQ(read_all(local / "config"), "from the device");
    EXPECT_EQ(read_all(elsewhere / "precious"), "keep me");

    // A folder of a downloaded tree whose local name is a link.
    fs::create_directories(remote / "logs" / "sub");
    write_file(remote / "logs" / "top", "top");
    write_file(remote / "logs" / "sub" / "inner", "inner");
    fs::create_directories(local / "logs");
    // Here the link stands for a folder inside the tree. It is not replaced as the file link was:
    // the folder is skipped with a warning, the rest is copied, and the job still ends "done".
    fs::create_directory_symlink(elsewhere.path(), local / "logs" / "sub");
    const Json tree =
        transfer(id, "download", Json::array({item((remote / "logs").string(), local.path().string())}));
    ASSERT_EQ(tree["state"], "done") << tree.dump();
    EXPECT_EQ(tree["warnings"],
              Json::array({"skipped sub (a local symlink already exists at the destination)"}));
    EXPECT_EQ(read_all(local / "logs" / "top"), "top");
    // This is where "inner" would have landed had the copy followed the link.
    EXPECT_FALSE(fs::exists(elsewhere / "inner"));
}

TEST_F(FilesE2E, ACancelledCopyLeavesTheFinalFileAsItWas) {
    const std::string id = connect("target");
    ASSERT_FALSE(id.empty());
    // 96 MiB, so that the copy is still running when the cancel arrives. A small file could be
    // finished before the first poll sees it move.
    write_file(local / "image", random_bytes(96u << 20, 9));
    write_file(remote / "image", "the old image");
    // Enqueued directly because transfer() returns only after the final report, too late to cancel
    // anything.
    auto queued =
        d().call("files_enqueue",
                 {{"args",
                   {{"session_id", id},
                    {"direction", "upload"},
                    {"items", Json::array({item((local / "image").string(), remote.path().string())})},
                    {"policy", "overwrite"}}}});
    ASSERT_THAT(queued, Succeeds());
    const std::string tid = (*queued)[0]["id"];
    // Cancelled once bytes are moving.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool moving = false;
    // A cancel sent while the job is still queued would prove little, so this waits for a report
    // with bytes_done above zero. The deadline bounds the wait if no such report comes.
    while (!moving && std::chrono::steady_clock::now() < deadline) {
        for (const auto& r : reports_of(d(), tid))
            moving = moving || r["bytes_done"].get<std::uint64_t>() > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_THAT(d().call("files_cancel", {{"transferId", tid}}), Succeeds());
    const Json last = final_report(d(), tid);
    EXPECT_EQ(last["state"], "cancelled") << last.dump();
    // The new bytes must not touch the final name before the copy is complete; otherwise a cancel
    // halfway would leave a mixture.
    EXPECT_EQ(read_all(remote / "image"), "the old image");
    EXPECT_THAT(partials_under(remote.path()), IsEmpty());
    // Once the worker is done with it the id is unknown.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THAT(d().call("files_cancel", {{"transferId", tid}}), FailsWith("transfer " + tid + " not found"));
}

TEST_F(FilesE2E, TheRemotePaneCreatesRenamesChecksAndDeletes) {
    const std::string id = connect("target");
    ASSERT_FALSE(id.empty());
    const std::string base = remote.path().string();
    EXPECT_THAT(d().call("files_mkdir", {{"sessionId", id}, {"path", base + "/d"}}), Succeeds());
    EXPECT_THAT(d().call("files_mkdir", {{"sessionId", id}, {"path", base + "/no/such"}}),
                FailsWith(HasSubstr("remote mkdir failed for " + base + "/no/such")));
    fs::create_directories(remote / "d" / "e" / "f");
    write_file(remote / "d" / "one", "1");
    write_file(remote / "d" / "e" / "two", "2");
    // Points at a folder outside the tree that holds "keep", so a recursive delete that followed
    // links would be noticed at the end.
    fs::create_symlink(local.path(), remote / "d" / "outside");
    write_file(local / "keep", "k");
    EXPECT_THAT(d().call("files_rename", {{"sessionId", id}, {"from", base + "/d"}, {"to", base + "/t"}}),
                Succeeds());

    // Conflicts: an existing remote file for an upload, a local folder for a download.
    write_file(local / "one", "local one");
    fs::create_directories(local / "e");
    auto up = d().call("files_check_conflicts",
                       {{"args",
                         {{"session_id", id},
                          {"direction", "upload"},
                          {"items", Json::array({item((local / "one").string(), base + "/t"),
                                                 item((local / "keep").string(), base + "/t")})}}}});
    EXPECT_THAT(up, Succeeds());
    // The answer lists destination paths, not sources. "keep" does not exist in the remote folder
    // yet, so just "one" is a conflict.
    EXPECT_EQ(*up, Json::array({base + "/t/one"}));
    auto down = d().call(
        "files_check_conflicts",
        {{"args",
          {{"session_id", id},
           {"direction", "download"},
           {"items", Json::array({item(base + "/t/e", local.path()), item(base + "/t/..", local.path()),
                                  Json::array({base + "/t/zz", local.path()})})}}}});
    EXPECT_THAT(down, Succeeds());
    // Of the three, only "e" exists locally. The path ending in ".." has no file name and is
    // passed over without failing the call, and "zz", given as a source and destination pair in an
    // array, has no local counterpart.
    EXPECT_EQ(*down, Json::array({(local / "e").string()}));

    EXPECT_THAT(d().call("files_delete", {{"sessionId", id}, {"path", base + "/t"}, {"recursive", false}}),
                FailsWith(HasSubstr("remote delete failed for " + base + "/t")));
    // The refused delete must not have removed part of the folder before giving up.
    EXPECT_TRUE(fs::exists(remote / "t" / "one"));
    EXPECT_THAT(d().call("files_delete", {{"sessionId", id}, {"path", base + "/t"}, {"recursive", true}}),
                Succeeds());
    EXPECT_FALSE(fs::exists(remote / "t"));
    // The link inside was removed as a link.
    EXPECT_EQ(read_all(local / "keep"), "k");
}

TEST_F(FilesE2E, CommandsNameWhatTheyCannotFind) {
    EXPECT_THAT(d().call("files_list_dir", {{"sessionId", "nope"}, {"path", "/"}}),
                FailsWith("session nope not found"));
    EXPECT_THAT(d().call("files_reconnect", {{"sessionId", "nope"}}), FailsWith("session nope not found"));
    EXPECT_THAT(d().call("files_cancel", {{"transferId", "t1"}}), FailsWith("transfer t1 not found"));
    // The batch is checked before anything is queued.
    const std::string id = connect("target");
    ASSERT_FALSE(id.empty());
    // The first item is well formed and the second has no file name. One bad item refuses the
    // whole batch, so not even a "queued" report for the first may appear. files_check_conflicts,
    // in contrast, passes over such a path.
    auto refused = d().call(
        "files_enqueue",
        {{"args",
          {{"session_id", id},
           {"direction", "upload"},
           {"items", Json::array({item((local / "a").string(), "/tmp"), item("/home/u/..", "/tmp")})},
           {"policy", "skip"}}}});
    EXPECT_THAT(refused, FailsWith("/home/u/.. has no file name to transfer"));
    EXPECT_EQ(count_events(d(), "files:transfer:update"), 0u);
    // "items" and "policy" are missing too, but the error that comes back is the one about the
    // direction.
    EXPECT_THAT(d().call("files_enqueue", {{"args", {{"session_id", id}, {"direction", "sideways"}}}}),
                FailsWith(HasSubstr("unknown variant `sideways`, expected `upload` or `download`")));
    // The direction may also be written as an object with the variant as its key and null as its
    // value. An empty batch is no error and gives an empty list.
    auto empty = d().call("files_enqueue", {{"args",
                                             {{"session_id", id},
                                              {"direction", Json{{"download", nullptr}}},
                                              {"items", Json::array()},
                                              {"policy", "skip"}}}});
    EXPECT_THAT(empty, Succeeds());
    EXPECT_EQ(*empty, Json::array());
}

TEST_F(FilesE2E, TheLocalPaneListsCreatesRenamesAndDeletes) {
    const std::string base = local.path().string();
    EXPECT_THAT(d().call("files_local_mkdir", {{"path", base + "/x"}}), Succeeds());
    EXPECT_THAT(d().call("files_local_mkdir", {{"path", base + "/x"}}), FailsWith(HasSubstr("File exists")));
    write_file(local / "x" / "f", "f");
    EXPECT_THAT(d().call("files_local_rename", {{"from", base + "/x"}, {"to", base + "/y"}}), Succeeds());
    auto listed = d().call("files_local_list_dir", {{"path", base}});
    ASSERT_THAT(listed, Succeeds());
    EXPECT_EQ((*listed)["entries"].size(), 1u);
    EXPECT_EQ((*listed)["entries"][0]["name"], "y");
    // A null path opens the home folder, here the one the fixture made under `dir`, not that of
    // the user running the tests.
    auto home = d().call("files_local_list_dir", {{"path", nullptr}});
    ASSERT_THAT(home, Succeeds());
    EXPECT_EQ((*home)["path"], (dir / "home").string());
    auto roots = d().call("files_local_roots");
    ASSERT_THAT(roots, Succeeds());
    // Contains rather than equality, because the machine may offer further roots.
    EXPECT_THAT(*roots, Contains(Json{{"path", "/"}, {"label", "Filesystem root"}}));
    EXPECT_THAT(d().call("files_local_delete", {{"path", base + "/y"}, {"recursive", false}}),
                FailsWith(HasSubstr("Directory not empty")));
    EXPECT_THAT(d().call("files_local_delete", {{"path", base + "/y"}, {"recursive", true}}), Succeeds());
    EXPECT_FALSE(fs::exists(local / "y"));
}

// Runs the same setup with the switch set to "0" before the driver starts. Being a separate suite,
// it also gets its own set of servers.
class FilesSwitchedOffE2E : public FilesE2E {
protected:
    FilesSwitchedOffE2E() : FilesE2E({{"CORVANE_FILES_ENABLED", "0"}}) {}
};

TEST_F(FilesSwitchedOffE2E, EveryCommandButDisconnectIsRefused) {
    const std::string off = "file transfer is disabled by configuration";
    // The ids "s" and "t" belong to nothing. Getting the "disabled" text instead of "not found"
    // shows that the switch is checked before any lookup, and the local pane's commands are
    // covered by it too.
    const std::vector<std::pair<std::string, Json>> calls{
        {"files_connect", {{"deviceId", "target"}}},
        {"files_reconnect", {{"sessionId", "s"}}},
        {"files_list_dir", {{"sessionId", "s"}, {"path", "/"}}},
        {"files_delete", {{"sessionId", "s"}, {"path", "/"}, {"recursive", true}}},
        {"files_local_list_dir", {{"path", "/"}}},
        {"files_local_roots", Json::object()},
        {"files_enqueue",
         {{"args",
           {{"session_id", "s"}, {"direction", "upload"}, {"items", Json::array()}, {"policy", "skip"}}}}},
        {"files_cancel", {{"transferId", "t"}}},
    };
    for (const auto& [cmd, args] : calls) EXPECT_THAT(d().call(cmd, args), FailsWith(off)) << cmd;
    // The "not found" answer shows that disconnect gets past the switch and as far as looking up
    // the session.
    EXPECT_THAT(d().call("files_disconnect", {{"sessionId", "s"}}), FailsWith("session s not found"));
}

}  // namespace
}  // namespace corvane::e2e
