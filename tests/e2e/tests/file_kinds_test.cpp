// What a hostile user can put where a file is expected: a named pipe,
// /dev/zero (directly and through a link), a folder, a dangling link, a file
// root cannot read and a file over the reader's limit. For every reader of
// outside files (settings file, inventory, settings bundle, key probe) each of
// them must give a clear answer within a bounded wait, leave memory bounded
// and leave the program answering other commands.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/ipc_driver.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Generous: the first answer includes the sanitizer build's start-up on a machine loaded
// three times over; a reader that hangs never answers at all.
constexpr std::chrono::seconds answer_within{90};

// A file root cannot read, even as root: the kernel refuses reads of this
// write-only setting to everyone.
const fs::path root_unreadable = "/proc/sys/vm/drop_caches";

enum class Kind { fifo, dev_zero, link_to_dev_zero, folder, dangling_link, unreadable, over_limit };

struct Row {
    Kind kind;
    const char* label;
    fs::path path;
};

bool readable_here(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// One path of every kind in a fresh folder; the over-limit file holds
// `limit + 1` bytes of `filler`.
class PathKinds {
public:
    PathKinds(std::uint64_t limit, char filler = 'x') {
        fs::create_directories(m_dir / "folder");
        EXPECT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
        fs::create_symlink("/dev/zero", m_dir / "zero-link");
        fs::create_symlink(m_dir / "nowhere", m_dir / "dangling");
        fs::create_symlink(root_unreadable, m_dir / "unreadable");
        std::ofstream(m_dir / "over", std::ios::binary) << std::string(limit + 1, filler);

        m_rows = {
            {Kind::fifo, "named pipe", m_dir / "fifo"},
            {Kind::dev_zero, "/dev/zero", "/dev/zero"},
            {Kind::link_to_dev_zero, "link to /dev/zero", m_dir / "zero-link"},
            {Kind::folder, "folder", m_dir / "folder"},
            {Kind::dangling_link, "dangling link", m_dir / "dangling"},
            {Kind::over_limit, "over the limit", m_dir / "over"},
        };
        // Left out where this process can read it after all (a kernel that
        // allows it): the row would prove nothing.
        if (!readable_here(root_unreadable))
            m_rows.push_back({Kind::unreadable, "unreadable", m_dir / "unreadable"});
    }

    const std::vector<Row>& rows() const { return m_rows; }
    const fs::path& dir() const { return m_dir.path(); }

private:
    testing::TempDir m_dir;
    std::vector<Row> m_rows;
};

// The peak resident size of the process, in bytes.
std::uint64_t peak_memory(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    ADD_FAILURE() << "no VmHWM for " << pid;
    return 0;
}

// The peak resident size allowed after a whole table: an idle driver's, which
// in the sanitizer build grows with the code, plus 256 MB. Reading /dev/zero
// without a limit passes this in a second.
std::uint64_t memory_limit() {
    static const std::uint64_t limit = [] {
        corvane::testing::TempDir home;
        IpcDriver idle({{"HOME", home.path().string()},
                        {"CORVANE_INVENTORY", (home / "corvane.toml").string()},
                        {"CORVANE_KNOWN_HOSTS", (home / "known_hosts.toml").string()},
                        {"CORVANE_CONFIG", (home / "config.toml").string()}});
        (void)idle.call("network_state");
        return peak_memory(idle.pid()) + 256u * 1024 * 1024;
    }();
    return limit;
}

// The call's answer; a missing answer is a test failure, not a hang.
std::optional<std::expected<Json, std::string>> answer(IpcDriver& d, const std::string& cmd,
                                                       const Json& args = Json::object()) {
    try {
        return d.call(cmd, args, answer_within);
    } catch (const std::exception& e) {
        ADD_FAILURE() << cmd << " " << args << ": " << e.what();
        return std::nullopt;
    }
}

// An asynchronous and a synchronous command still answer.
void expect_still_answering(IpcDriver& d, const std::string& label) {
    auto network = answer(d, "get_network_settings");
    ASSERT_TRUE(network && *network) << label;
    auto files = answer(d, "files_enabled");
    ASSERT_TRUE(files && *files) << label;
}

std::string quoted(const fs::path& p) {
    return "\"" + p.string() + "\"";
}

std::vector<std::pair<std::string, std::string>> base_env(const fs::path& dir) {
    return {{"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
            {"XDG_DATA_HOME", (dir / "xdg-data").string()},
            {"CORVANE_STRICT_TLS", ""},
            {"CORVANE_FILES_ENABLED", ""},
            {"CORVANE_LOG_TO_FILE", ""}};
}

// config.toml: reads give the defaults without a word (the settings screens
// must open); a setter names the problem and changes nothing.
TEST(FileKindsE2E, SettingsFile) {
    PathKinds kinds(1024 * 1024);
    testing::TempDir home;
    for (const Row& row : kinds.rows()) {
        auto env = base_env(home.path());
        env.emplace_back("CORVANE_CONFIG", row.path.string());
        IpcDriver d(env);

        // Start-up read the file too: an answer at all shows it did not hang.
        auto network = answer(d, "get_network_settings");
        ASSERT_TRUE(network) << row.label;
        EXPECT_EQ(*network, (Json{{"strict_tls", false}, {"env_override", false}})) << row.label;
        EXPECT_EQ(answer(d, "files_enabled"), Json(true)) << row.label;

        std::optional<std::string> refusal;
        switch (row.kind) {
            case Kind::fifo:
            case Kind::link_to_dev_zero:
                refusal = "reading config.toml: " + quoted(row.path) + " is not a regular file";
                break;
            case Kind::folder:
                refusal = "reading config.toml: Is a directory";
                break;
            case Kind::unreadable:
                refusal = "reading config.toml: Permission denied";
                break;
            case Kind::over_limit:
                refusal = "reading config.toml: " + quoted(row.path) +
                          " is too large (1048577 bytes; the limit is 1048576 bytes)";
                break;
            case Kind::dev_zero:
                // No setter here: a fault would replace the machine's /dev/zero.
                // The link to it above takes the same road.
                break;
            case Kind::dangling_link:
                // A missing file: the first write creates it.
                EXPECT_EQ(answer(d, "set_strict_tls", {{"enabled", true}}), Json(nullptr));
                EXPECT_EQ(testing::read_file(row.path), "[network]\nstrict_tls = true\n");
                break;
        }
        if (refusal) {
            // Twice: a refused writer does not keep the writer lock.
            for (bool enabled : {true, false}) {
                auto set = answer(d, "set_strict_tls", {{"enabled", enabled}});
                ASSERT_TRUE(set) << row.label;
                EXPECT_EQ(*set, std::unexpected(*refusal)) << row.label;
            }
        }
        expect_still_answering(d, row.label);
        EXPECT_LT(peak_memory(d.pid()), memory_limit()) << row.label;
    }
    // Nothing was replaced.
    EXPECT_TRUE(fs::is_fifo(kinds.dir() / "fifo"));
    EXPECT_TRUE(fs::is_symlink(kinds.dir() / "zero-link"));
    EXPECT_TRUE(fs::is_directory(kinds.dir() / "folder"));
    EXPECT_EQ(fs::file_size(kinds.dir() / "over"), 1024u * 1024 + 1);
}

// A settings file whose one dotted header has 60 000 segments: start-up and
// the getters see the defaults, a setter calls it malformed.
TEST(FileKindsE2E, DeeplyNestedSettingsFile) {
    testing::TempDir home;
    std::string header = "a";
    for (int i = 1; i < 60000; ++i) header += ".a";
    const fs::path config = home / "config.toml";
    testing::write_file(config, "[" + header + "]\nx = 1\n");
    auto env = base_env(home.path());
    env.emplace_back("CORVANE_CONFIG", config.string());
    IpcDriver d(env);
    EXPECT_EQ(answer(d, "get_network_settings"), (Json{{"strict_tls", false}, {"env_override", false}}));
    auto set = answer(d, "set_strict_tls", {{"enabled", true}});
    ASSERT_TRUE(set && !*set);
    EXPECT_THAT(set->error(), ::testing::StartsWith("existing config.toml is malformed: "));
    expect_still_answering(d, "deep header");
}

// corvane.toml: the inventory starts in its error state and says why; the
// rest of the program works. (A dangling link reads as a missing file: an
// empty inventory.)
TEST(FileKindsE2E, Inventory) {
    PathKinds kinds(4 * 1024 * 1024, '#');
    testing::TempDir home;
    for (const Row& row : kinds.rows()) {
        auto env = base_env(home.path());
        env.emplace_back("CORVANE_CONFIG", (home.path() / "config.toml").string());
        env.emplace_back("CORVANE_INVENTORY", row.path.string());
        IpcDriver d(env);

        auto devices = answer(d, "list_devices");
        ASSERT_TRUE(devices) << row.label;
        if (row.kind == Kind::dangling_link) {
            EXPECT_EQ(*devices, Json::array()) << row.label;
        } else {
            ASSERT_FALSE(*devices) << row.label;
            EXPECT_THAT(devices->error(),
                        HasSubstr(row.kind == Kind::over_limit ? "too large" : row.path.string()))
                << row.label;
        }
        expect_still_answering(d, row.label);
        EXPECT_LT(peak_memory(d.pid()), memory_limit()) << row.label;
    }
}

// import_settings_bundle: one program meets every row in turn.
TEST(FileKindsE2E, SettingsBundle) {
    PathKinds kinds(8 * 1024 * 1024);
    testing::TempDir home;
    auto env = base_env(home.path());
    env.emplace_back("CORVANE_CONFIG", (home.path() / "config.toml").string());
    IpcDriver d(env);

    for (const Row& row : kinds.rows()) {
        const std::string could_not_read = "could not read " + row.path.string() + ": ";
        std::string expected;
        switch (row.kind) {
            case Kind::fifo:
            case Kind::dev_zero:
            case Kind::link_to_dev_zero:
                expected = could_not_read + "not a regular file";
                break;
            case Kind::folder:
                expected = could_not_read + "Is a directory";
                break;
            case Kind::dangling_link:
                expected = could_not_read + "No such file or directory";
                break;
            case Kind::unreadable:
                expected = could_not_read + "Permission denied";
                break;
            case Kind::over_limit:
                expected = "bundle is larger than 8 MB — refusing to parse";
                break;
        }
        auto imported = answer(d, "import_settings_bundle", {{"path", row.path.string()}});
        ASSERT_TRUE(imported) << row.label;
        EXPECT_EQ(*imported, std::unexpected(expected)) << row.label;
        expect_still_answering(d, row.label);
    }
    EXPECT_LT(peak_memory(d.pid()), memory_limit());
}

// probe_ssh_keys: every path gets its own verdict, and probes that meet a
// pipe or a device do not use up the program's workers.
TEST(FileKindsE2E, KeyProbe) {
    PathKinds kinds(1024 * 1024);
    testing::TempDir home;
    auto env = base_env(home.path());
    env.emplace_back("CORVANE_CONFIG", (home.path() / "config.toml").string());
    IpcDriver d(env);

    Json paths = Json::array();
    Json expected = Json::array();
    for (const Row& row : kinds.rows()) {
        std::string detail;
        switch (row.kind) {
            case Kind::fifo:
            case Kind::dev_zero:
            case Kind::link_to_dev_zero:
                detail = "not a regular file";
                break;
            case Kind::folder:
                detail = "Is a directory";
                break;
            case Kind::dangling_link:
                detail = "No such file or directory";
                break;
            case Kind::unreadable:
                detail = "Permission denied";
                break;
            case Kind::over_limit:
                detail = "too large for a key file (1048577 bytes; the limit is 1048576 bytes)";
                break;
        }
        paths.push_back(row.path.string());
        expected.push_back(
            {{"path", row.path.string()},
             {"verdict", {{"status", "unreadable"}, {"detail", row.path.string() + ": " + detail}}}});
    }
    EXPECT_EQ(answer(d, "probe_ssh_keys", {{"paths", paths}}), expected);

    // Eight probes of a pipe and of /dev/zero at once: every one answers, and
    // so does everything after them.
    const std::string fifo = (kinds.dir() / "fifo").string();
    for (int i = 0; i < 8; ++i)
        d.send_line(Json{{"id", fmt::format("probe-{}", i)},
                         {"cmd", "probe_ssh_keys"},
                         {"args", {{"paths", {fifo, "/dev/zero"}}}}}
                        .dump());
    for (int i = 0; i < 8; ++i) {
        Json reply;
        try {
            reply = d.wait_reply(fmt::format("probe-{}", i), answer_within);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        ASSERT_TRUE(reply.contains("ok")) << reply;
        EXPECT_EQ(reply["ok"][1]["verdict"]["detail"], "/dev/zero: not a regular file");
    }
    expect_still_answering(d, "after eight probes");
    EXPECT_LT(peak_memory(d.pid()), memory_limit());
}

}  // namespace
}  // namespace corvane::e2e
