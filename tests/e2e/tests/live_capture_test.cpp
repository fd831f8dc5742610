// Live captures through corvane-ipc with the real tcpdump on loopback (the
// tests run as root): recording and stopping into an open capture, hostile
// filters, interfaces and folders that must stay data, and no tcpdump left
// behind when the driver ends or is killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ipc_driver.hpp"
#include "testing/expected.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::FailsWith;
using corvane::testing::Succeeds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tcpdump processes whose command line names `needle` (the test's folder).
int live_tcpdumps_naming(const std::string& needle) {
    // Folders in /proc named by digits are processes; the others are skipped, since stoi would
    // throw on them. The command line must begin with `tcpdump`, which keeps out the supervisor,
    // whose arguments name the same folder.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = test_peers::process_cmdline(static_cast<pid_t>(std::stoi(name)));
        if (cmdline.starts_with("tcpdump") && cmdline.find(needle) != std::string::npos) ++count;
    }
    return count;
}

// Sends to 127.0.0.1. Nothing has to listen on the port, because the capture sees the datagrams on
// loopback whether or not they are delivered.
void live_send_udp(std::uint16_t port, int datagrams, std::size_t size = 7) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // In a void helper an ASSERT leaves only the helper. The test goes on and then fails on its
    // packet count.
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string payload(size, 'c');
    for (int i = 0; i < datagrams; ++i) {
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // Short breaths keep the kernel's capture buffer from overflowing.
        if (i % 64 == 63) std::this_thread::sleep_for(1ms);
    }
    ::close(fd);
}

// The packet count capinfos reads from a capture file, -1 when it cannot.
long live_capinfos_packets(const fs::path& file) {
    // Asks for a table without a header and with plain numbers, so the output is one row whose
    // last column is the count.
    const auto out = test_peers::run({"capinfos", "-T", "-r", "-c", "-M", file.string()});
    if (out.status != 0) return -1;
    const auto tab = out.out.rfind('\t');
    return tab == std::string::npos ? -1 : std::stol(out.out.substr(tab + 1));
}

// The supervisor processes whose command line names `needle`.
std::vector<pid_t> live_supervisors_naming(const std::string& needle) {
    // Returns the pids so that a test can kill one. The name is searched anywhere in the command
    // line because the supervisor is started by its full path.
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stoi(name));
        const std::string cmdline = test_peers::process_cmdline(pid);
        if (cmdline.find("corvane-capture-supervisor") != std::string::npos &&
            cmdline.find(needle) != std::string::npos)
            out.push_back(pid);
    }
    return out;
}

// Tells whether the folder holds a supervisor's log. The folder must exist, as directory_iterator
// throws otherwise.
bool live_supervisor_logs(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().ends_with(".supervisor.log")) return true;
    return false;
}

// Stub programs in a folder put first on the driver's PATH.
struct LiveStubs {
    fs::path dir;

    // The stream is a temporary, so the script is written and closed by the end of the statement.
    // A file still open for writing could not be executed.
    void write(const std::string& name, const std::string& body) const {
        const fs::path file = dir / name;
        std::ofstream(file) << "#!/bin/sh\n" << body;
        fs::permissions(file, fs::perms::owner_all);
    }
    // The stubs come first and so hide the real tcpdump and pkexec, while the rest of PATH stays
    // for the tools the scripts call, such as cat and dirname.
    std::string path_env() const {
        const char* path = std::getenv("PATH");
        return dir.string() + ":" + (path ? path : "/usr/bin:/bin");
    }
    // The NUL-separated argument vectors a stub logged, one per line.
    std::vector<std::string> records(const std::string& log) const {
        // getline splits at newlines only, so the NULs between arguments stay in the strings and
        // two records can be compared byte for byte.
        std::vector<std::string> out;
        std::ifstream in(dir / log);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

// tcpdump as an unprivileged user meets it; its supervisor's argv is logged.
constexpr std::string_view live_stub_tcpdump_denied = R"sh(
if [ "$1" = -D ]; then echo '1.lo [Up, Running, Loopback]'; exit 0; fi
cat /proc/$PPID/cmdline >> "$(dirname "$0")/supervisor.argv"; echo >> "$(dirname "$0")/supervisor.argv"
echo "tcpdump: lo: You don't have permission to perform this capture on that device" >&2
echo "(socket: Operation not permitted)" >&2
exit 1
)sh";

// Starts the program with a capture folder of the test's choosing and follows captures through the
// update events it sends. driver() has to run before the other helpers that use m_driver.
class LiveCaptureE2E : public ::testing::Test {
protected:
    IpcDriver& driver(const fs::path& captures, const std::string& path_env = {}) {
        std::vector<std::pair<std::string, std::string>> env{
            {"CORVANE_CONFIG", (dir / "config.toml").string()},
            {"HOME", (dir / "home").string()},
            {"CORVANE_PCAP_ENABLED", ""},
            {"CORVANE_PCAP_DIR", captures.string()},
        };
        // PATH is passed only for tests with stubs; the others run the real tcpdump.
        if (!path_env.empty()) env.emplace_back("PATH", path_env);
        m_driver.emplace(std::move(env));
        return *m_driver;
    }

    // `bpf` is a Json and not a string so that a test can send null for "no filter". The defaults
    // give files large enough that a short test does not rotate them.
    static Json request(const std::string& interface, const Json& bpf, std::uint32_t file_mb = 10,
                        std::uint32_t files = 2) {
        return {{"interface", interface}, {"bpf", bpf},         {"snaplen", 262144},
                {"max_file_mb", file_mb}, {"max_files", files}, {"max_duration_secs", 0}};
    }

    // A successful reply is the capture's id, which the update events and the stop command use.
    // The optional is dereferenced unchecked, so driver() must have been called.
    std::expected<Json, std::string> start(const std::string& interface, const Json& bpf,
                                           std::uint32_t file_mb = 10, std::uint32_t files = 2) {
        return m_driver->call("pcap_capture_start", {{"request", request(interface, bpf, file_mb, files)}});
    }

    // Filters by capture as well as state, since one driver may record several captures at a time.
    std::vector<Json> updates(const std::string& id, const std::string& state) {
        std::vector<Json> out;
        for (const auto& e : m_driver->events())
            if (e.name == "pcap:capture:update" && e.payload["capture_id"] == id &&
                e.payload["state"] == state)
                out.push_back(e.payload);
        return out;
    }

    // The running updates of one capture seen so far, by elapsed_secs.
    std::vector<std::uint64_t> ticks(const std::string& id) {
        std::vector<std::uint64_t> out;
        for (const auto& e : m_driver->events())
            if (e.name == "pcap:capture:update" && e.payload["capture_id"] == id &&
                e.payload["state"] == "running")
                out.push_back(e.payload["elapsed_secs"].get<std::uint64_t>());
        return out;
    }

    // Polls for up to 60 seconds until the latest running update has reached n. It accepts a
    // higher value because the count may move on between two looks. On a timeout FAIL leaves this
    // helper only, not the test.
    void wait_ticks(const std::string& id, std::uint64_t n) {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            auto seen = ticks(id);
            if (!seen.empty() && seen.back() >= n) return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "no update with elapsed_secs " << n;
    }

    // True when no file that belongs to a capture in progress is left. A finished or failed
    // capture has to clear both kinds away.
    static bool no_markers(const fs::path& folder) {
        for (const auto& e : fs::directory_iterator(folder)) {
            const auto ext = e.path().extension();
            if (ext == ".running" || ext == ".beat") return false;
        }
        return true;
    }

    // Declared before the driver and so destroyed after it: the program is gone before its folders
    // are removed.
    corvane::testing::TempDir dir;
    std::optional<IpcDriver> m_driver;
};

TEST_F(LiveCaptureE2E, RecordsLoopbackAndStopOpensWhatWasSent) {
    const fs::path captures = dir / "captures";
    auto& ipc = driver(captures);
    // The listing is checked twice: once for what it says about `lo`, then for agreement with
    // tcpdump's own list.
    auto nics = ipc.call("pcap_list_interfaces");
    ASSERT_THAT(nics, Succeeds());
    EXPECT_TRUE(std::any_of(nics->begin(), nics->end(), [](const Json& n) {
        return n["name"] == "lo" && n["loopback"] == true && n["up"] == true;
    }));
    // The same interfaces, in the same order, as tcpdump itself lists ("1.lo [Up, …]").
    const auto listed_by_tcpdump = test_peers::run({"tcpdump", "-D"});
    ASSERT_EQ(listed_by_tcpdump.status, 0);
    std::vector<std::string> expected_names;
    std::istringstream lines(listed_by_tcpdump.out);
    for (std::string line; std::getline(lines, line);) {
        const auto dot = line.find('.');
        if (dot == std::string::npos) continue;
        // For "1.lo [Up, …]" the dot is at 1 and the next blank at 4, so two characters from index
        // 2 give "lo". Only the first dot counts, so an interface name with a dot in it stays
        // whole.
        expected_names.push_back(line.substr(dot + 1, line.find(' ', dot) - dot - 1));
    }
    std::vector<std::string> names;
    for (const auto& n : *nics) names.push_back(n["name"].get<std::string>());
    EXPECT_EQ(names, expected_names);

    const std::uint16_t port = static_cast<std::uint16_t>(40000 + ::getpid() % 20000);
    // Gives a port from 40000 to 59999 that depends on the process id, so that test processes
    // running side by side are unlikely to count each other's packets.
    auto id = start("lo", fmt::format("udp port {}", port));
    ASSERT_THAT(id, Succeeds());
    const std::string capture_id = id->get<std::string>();
    // tcpdump must be running by the time the start replies; otherwise the datagrams sent next
    // could be missed.
    EXPECT_EQ(live_tcpdumps_naming(captures.string()), 1);
    fs::path beat;
    for (const auto& e : fs::directory_iterator(captures))
        if (e.path().extension() == ".beat") beat = e.path();
    ASSERT_FALSE(beat.empty());
    // Taken before the wait so that a later rewrite of the file can be told from its creation.
    const auto first_beat = fs::last_write_time(beat);
    live_send_udp(port, 50);
    wait_ticks(capture_id, 5);
    auto seen = ticks(capture_id);
    // The start's own update (0) may come before or after the monitor's first.
    std::erase(seen, 0u);
    // One update per second, with none skipped, repeated or out of order.
    EXPECT_EQ(std::vector<std::uint64_t>(seen.begin(), seen.begin() + 5),
              (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    // Rewritten on the fifth tick, so the supervisor sees the program alive.
    EXPECT_GT(fs::last_write_time(beat), first_beat);

    auto summary = ipc.call("pcap_capture_stop", {{"captureId", capture_id}});
    ASSERT_THAT(summary, Succeeds());
    // The summary's count is checked against what was sent, then against capinfos, an independent
    // reader of the same file.
    EXPECT_EQ((*summary)["packets"], 50);
    EXPECT_EQ(live_capinfos_packets(captures / (*summary)["name"].get<std::string>()), 50);
    // The id of the recording ends with the recording; the opened file is a capture with an id of
    // its own.
    EXPECT_NE((*summary)["capture_id"], capture_id);
    EXPECT_TRUE(no_markers(captures));
    EXPECT_EQ(live_tcpdumps_naming(captures.string()), 0);
    // The recorded capture is an ordinary open one now.
    auto listed = ipc.call("pcap_list_open");
    ASSERT_THAT(listed, Succeeds());
    EXPECT_EQ(listed->size(), 1u);
    const auto stopped = ipc.events().back();
    EXPECT_EQ(stopped.payload["state"], "stopped");
    EXPECT_GT(stopped.payload["file_bytes"].get<std::uint64_t>(), 0u);
    // The old id is unknown after the stop, so a second stop is an error and does not open the
    // file again.
    EXPECT_THAT(ipc.call("pcap_capture_stop", {{"captureId", capture_id}}),
                FailsWith("no capture is recording with id " + capture_id));
}

TEST_F(LiveCaptureE2E, HostileFiltersAndInterfacesStayData) {
    const fs::path captures = dir / "captures";
    driver(captures);
    // Lies outside the capture folder, so it can only come into being if some argument is taken as
    // an option.
    const fs::path planted = dir / "planted.pcap";
    // Without "--" tcpdump would take this for its -w option and write there.
    auto as_option = start("lo", "-w" + planted.string());
    // The text holds no character that the filter check refuses, so it reaches tcpdump. The
    // refusal is tcpdump's own, as the prefix shows.
    EXPECT_THAT(as_option, FailsWith(StartsWith("tcpdump: ")));
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_TRUE(no_markers(captures));

    struct Case {
        std::string bpf;
        std::string message;
    };
    // Positions count from 1: in "port 53;" the semicolon is the eighth character. A newline is
    // refused like the others and stands unescaped in the message.
    const Case cases[] = {
        {"port 53; rm -rf /",
         "the capture filter contains `;` at position 8, which is not valid in a BPF expression"},
        {"$(touch /tmp/p)",
         "the capture filter contains `$` at position 1, which is not valid in a BPF expression"},
        {"port `id`",
         "the capture filter contains ``` at position 6, which is not valid in a BPF expression"},
        {"port 53\n-z sh",
         "the capture filter contains `\n` at position 8, which is not valid in a BPF expression"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(start("lo", c.bpf), FailsWith("i/o error: " + c.message)) << c.bpf;
    // The name is compared as a whole with the known interfaces. Were it split at the blanks, `lo`
    // would pass and `-w` would become an option.
    EXPECT_THAT(start("lo -w " + planted.string(), nullptr),
                FailsWith(fmt::format("i/o error: `lo -w {}` is not a capturable interface on this machine",
                                      planted.string())));
    EXPECT_FALSE(fs::exists(planted));
    // Searches for the test's whole folder, because a process writing to the planted file would
    // not name the capture folder.
    EXPECT_EQ(live_tcpdumps_naming(dir.path().string()), 0);
}

TEST_F(LiveCaptureE2E, AFolderNameOfShellWordsRecordsAndRunsNothing) {
    const fs::path touched = dir / "touched";
    // The quote, the command substitution and the semicolon would each matter to a shell. The
    // slashes of the inner path make this several nested folders, which the program has to create.
    const fs::path captures = dir / fmt::format("it's a $(touch {}) ; folder", touched.string());
    auto& ipc = driver(captures);
    auto id = start("lo", "udp port 9");
    ASSERT_THAT(id, Succeeds());
    live_send_udp(9, 3);
    wait_ticks(id->get<std::string>(), 1);
    auto summary = ipc.call("pcap_capture_stop", {{"captureId", id->get<std::string>()}});
    ASSERT_THAT(summary, Succeeds());
    EXPECT_EQ((*summary)["packets"], 3);
    // The file would exist if a shell had expanded the folder name at some point.
    EXPECT_FALSE(fs::exists(touched));
    // The folder must be open to its owner and nobody else. The mask drops special bits that are
    // not part of this rule.
    EXPECT_EQ(fs::status(captures).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LiveCaptureE2E, EndingTheDriverStopsEveryCapture) {
    const fs::path captures = dir / "captures";
    auto& ipc = driver(captures);
    // Two captures at once, one with a filter and one without, so that stopping only the latest
    // would be noticed.
    ASSERT_THAT(start("lo", "udp port 9"), Succeeds());
    ASSERT_THAT(start("lo", nullptr), Succeeds());
    EXPECT_EQ(live_tcpdumps_naming(captures.string()), 2);
    EXPECT_EQ(ipc.finish(), 0);
    // Looked at straight after finish(), without a wait: the program has to stop its captures
    // before it ends, not leave them to the stale heartbeat.
    EXPECT_EQ(live_tcpdumps_naming(captures.string()), 0);
    EXPECT_TRUE(no_markers(captures));
}

// A crashed program cannot stop anything: the heartbeat going stale does.
TEST_F(LiveCaptureE2E, AKilledDriverLeavesNoTcpdumpBehind) {
    const fs::path captures = dir / "captures";
    auto& ipc = driver(captures);
    ASSERT_THAT(start("lo", "udp port 9"), Succeeds());
    ASSERT_EQ(live_tcpdumps_naming(captures.string()), 1);
    // SIGKILL cannot be caught, so the driver gets no chance to clean up.
    ASSERT_EQ(::kill(ipc.pid(), SIGKILL), 0);
    // Collects the ended process. The result is ignored, since a killed program does not end
    // normally.
    ipc.finish();
    const auto killed = std::chrono::steady_clock::now();
    // Waits longer than the 40 seconds allowed below. A late end is thus reported as too slow, and
    // only a tcpdump still alive after a minute as left behind.
    while (live_tcpdumps_naming(captures.string()) > 0 && std::chrono::steady_clock::now() - killed < 60s)
        std::this_thread::sleep_for(250ms);
    EXPECT_EQ(live_tcpdumps_naming(captures.string()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 40s);
}

// The request as sent on the wire, so a member given twice reaches the reader.
TEST_F(LiveCaptureE2E, TheRequestReaderRefusesMissingRepeatedAndMistypedFields) {
    auto& ipc = driver(dir / "captures");
    struct Case {
        std::string request;
        std::string detail;
    };
    // The first request lacks two fields and is refused for `interface`. The second lacks `bpf`
    // too, yet only `max_duration_secs` is missed, so the filter is optional. It still may not be
    // given twice, even if the first value was null. An array is read as the six fields in order,
    // so five values are too few.
    const Case cases[] = {
        {R"({"snaplen":64,"max_file_mb":1,"max_files":1})", "missing field `interface`"},
        {R"({"interface":"lo","snaplen":64,"max_file_mb":1,"max_files":1})",
         "missing field `max_duration_secs`"},
        {R"({"interface":"lo","snaplen":64,"max_file_mb":1,"snaplen":65,"max_files":1,"max_duration_secs":0})",
         "duplicate field `snaplen`"},
        {R"({"interface":"lo","bpf":null,"bpf":"udp","snaplen":64,"max_file_mb":1,"max_files":1,"max_duration_secs":0})",
         "duplicate field `bpf`"},
        {R"({"interface":"lo","snaplen":"64","max_file_mb":1,"max_files":1,"max_duration_secs":0})",
         "invalid type: string, expected u32"},
        {R"({"interface":"lo","snaplen":64,"max_file_mb":-1,"max_files":1,"max_duration_secs":0})",
         "invalid value: integer `-1`, expected u32"},
        {R"(["lo",null,64,1,1])", "invalid length 5, expected an array of 6 values"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A separate id per case keeps the replies apart.
        const std::string id = fmt::format("reader-{}", ++n);
        ipc.send_line(fmt::format(R"({{"id":"{}","cmd":"pcap_capture_start","args":{{"request":{}}}}})", id,
                                  c.request));
        const Json reply = ipc.wait_reply(id);
        // A reply without `err` yields an empty string here, so an accepted request shows as a
        // failed comparison and not as an exception.
        EXPECT_EQ(reply.value("err", ""),
                  "invalid args `request` for command `pcap_capture_start`: " + c.detail)
            << c.request;
    }
    // A member the request does not read may come twice; the start then goes on
    // to its own checks.
    ipc.send_line(
        R"({"id":"extra","cmd":"pcap_capture_start","args":{"request":{"interface":"no-such0","x":1,"x":2,"snaplen":64,"max_file_mb":1,"max_files":1,"max_duration_secs":0}}})");
    // The message is about the interface and not about `x`, which shows that the reader let the
    // repeated member pass.
    EXPECT_EQ(ipc.wait_reply("extra").value("err", ""),
              "i/o error: `no-such0` is not a capturable interface on this machine");
}

TEST_F(LiveCaptureE2E, RotationStopOpensOnlyTheNewestFileAndCountsThemAll) {
    const fs::path captures = dir / "captures";
    auto& ipc = driver(captures);
    const std::uint16_t port = static_cast<std::uint16_t>(40000 + (::getpid() + 7) % 20000);
    // Files of 1 MB, at most three of them.
    auto id = start("lo", fmt::format("udp port {}", port), 1, 3);
    ASSERT_THAT(id, Succeeds());
    const std::string capture_id = id->get<std::string>();
    // About 4 MB through a ring of three 1 MB files.
    live_send_udp(port, 3000, 1400);
    wait_ticks(capture_id, 1);

    auto summary = ipc.call("pcap_capture_stop", {{"captureId", capture_id}});
    ASSERT_THAT(summary, Succeeds());
    std::vector<fs::path> files;
    std::uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(captures))
        if (e.path().filename().string().find(".pcap") != std::string::npos) {
            files.push_back(e.path());
            total += fs::file_size(e.path());
        }
    ASSERT_EQ(files.size(), 3u);
    // The names are reused as the ring goes round, so the time of the last write decides which
    // file is newest.
    const fs::path newest = *std::max_element(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return fs::last_write_time(a) < fs::last_write_time(b);
    });
    EXPECT_EQ((*summary)["name"], newest.filename().string());
    EXPECT_EQ((*summary)["packets"], live_capinfos_packets(newest));
    // Fewer than were sent: the summary covers the newest file only, not the whole ring.
    EXPECT_LT((*summary)["packets"].get<long>(), 3000);
    auto listed = ipc.call("pcap_list_open");
    ASSERT_THAT(listed, Succeeds());
    EXPECT_EQ(listed->size(), 1u);
    const auto stopped = updates(capture_id, "stopped");
    ASSERT_EQ(stopped.size(), 1u);
    // The stopped update, in contrast to the summary, adds up all three files.
    EXPECT_EQ(stopped[0]["file_bytes"], total);
}

TEST_F(LiveCaptureE2E, APrivilegeRefusalRetriesOnceThroughPkexecWithTheSameArguments) {
    const fs::path captures = dir / "captures";
    const LiveStubs stubs{dir / "stubs"};
    fs::create_directories(stubs.dir);
    // The stub still answers -D, so the interface check passes and the refusal comes when the
    // capture starts.
    stubs.write("tcpdump", std::string(live_stub_tcpdump_denied));
    // Granted at once: it runs what it was given, which meets the same refusal.
    stubs.write("pkexec",
                R"(printf '%s\0' "$@" >> "$(dirname "$0")/pkexec.argv"; echo >> "$(dirname "$0")/pkexec.argv"
exec "$@"
)");
    driver(captures, stubs.path_env());
    // Only the first line of the stub's error output is reported; the line about the socket is
    // left out.
    EXPECT_THAT(start("lo", "udp port 9"),
                FailsWith("tcpdump: lo: You don't have permission to perform this capture on that device"));

    const auto direct = stubs.records("supervisor.argv");
    const auto elevated = stubs.records("pkexec.argv");
    // One entry means that pkexec was asked once: a second refusal is final and does not bring
    // another prompt.
    ASSERT_EQ(elevated.size(), 1u);
    ASSERT_EQ(direct.size(), 2u);  // the direct attempt, then the one pkexec ran
    // pkexec's arguments were logged with a NUL after each, the same form as /proc's cmdline, so
    // equal strings mean equal argument lists. Elevated rights must not come with a changed
    // command.
    EXPECT_EQ(elevated[0], direct[0]);
    EXPECT_EQ(direct[1], direct[0]);
    // The supervisor is named by its full path beside the program, so a PATH set by the user
    // cannot decide what runs elevated.
    EXPECT_THAT(direct[0], StartsWith(fs::weakly_canonical(IpcDriver::binary_path()).parent_path().string() +
                                      "/corvane-capture-supervisor"));
    EXPECT_TRUE(no_markers(captures));
}

TEST_F(LiveCaptureE2E, AnOutputFolderRefusalNeverAsksForAdministratorRights) {
    const fs::path captures = dir / "captures";
    const LiveStubs stubs{dir / "stubs"};
    fs::create_directories(stubs.dir);
    // What tcpdump prints when AppArmor keeps it from creating the first file.
    stubs.write("tcpdump", R"(
if [ "$1" = -D ]; then echo '1.lo [Up, Running, Loopback]'; exit 0; fi
while [ $# -gt 0 ]; do [ "$1" = -w ] && out=$2; shift; done
echo "tcpdump: ${out}0: Permission denied" >&2
exit 1
)");
    // Would leave a trace if it were called at all. The check further down relies on that file not
    // existing.
    stubs.write("pkexec", R"(echo called >> "$(dirname "$0")/pkexec.argv"; exec "$@"
)");
    driver(captures, stubs.path_env());
    // "Permission denied" alone could also mean missing capture rights. Here it follows the path
    // of the output file, so the message points to the folder and names it.
    EXPECT_THAT(
        start("lo", nullptr),
        FailsWith(fmt::format(
            "tcpdump is not allowed to create capture files in {}. The refusal is on the output folder, not "
            "on the interface, so administrator rights do not lift it — choose a different capture folder in "
            "Settings → General. On Debian and Ubuntu, AppArmor's tcpdump profile denies creating files "
            "anywhere beneath a hidden folder in your home directory, which includes ~/.local/share.",
            captures.string())));
    EXPECT_FALSE(fs::exists(stubs.dir / "pkexec.argv"));
    EXPECT_TRUE(no_markers(captures));
}

TEST_F(LiveCaptureE2E, AnAdministratorPromptDeclinedLaterGivesOneStoppedUpdate) {
    const fs::path captures = dir / "captures";
    const LiveStubs stubs{dir / "stubs"};
    fs::create_directories(stubs.dir);
    stubs.write("tcpdump", std::string(live_stub_tcpdump_denied));
    // The prompt stays open past the start's wait, then is dismissed.
    stubs.write("pkexec", R"(sleep 2
echo "Error executing command as another user: Request dismissed" >&2
exit 126
)");
    auto& ipc = driver(captures, stubs.path_env());
    auto id = start("lo", nullptr);
    // The start does not wait for the prompt to be answered, so it succeeds although nothing is
    // being recorded yet.
    ASSERT_THAT(id, Succeeds());
    const std::string capture_id = id->get<std::string>();
    // The failure arrives as an event once the stub ends, so the test polls for it, for at most a
    // minute.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         updates(capture_id, "stopped").empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    const auto stopped = updates(capture_id, "stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["error"], "Error executing command as another user: Request dismissed");
    EXPECT_EQ(stopped[0]["file_bytes"], 0);

    // Stop still works, and finds nothing written.
    EXPECT_THAT(ipc.call("pcap_capture_stop", {{"captureId", capture_id}}),
                FailsWith(HasSubstr("the capture stopped but wrote no packets to")));
    // The stop must not report the end a second time.
    EXPECT_EQ(updates(capture_id, "stopped").size(), 1u);
    // The stopped update carries the highest elapsed time, so the monitor sent no running update
    // that counts past the end.
    for (const auto& u : updates(capture_id, "running"))
        EXPECT_LT(u["elapsed_secs"].get<std::uint64_t>(), stopped[0]["elapsed_secs"].get<std::uint64_t>());
    EXPECT_TRUE(no_markers(captures));
}

// The supervisor killed outright: its tcpdump ends with it, the capture is
// reported failed, and the stop says so instead of opening what was left.
TEST_F(LiveCaptureE2E, AKilledSupervisorTakesTcpdumpWithItAndTheCaptureFails) {
    const fs::path captures = dir / "captures";
    auto& ipc = driver(captures);
    const std::uint16_t port = static_cast<std::uint16_t>(40000 + (::getpid() + 7) % 20000);
    auto id = start("lo", fmt::format("udp port {}", port));
    ASSERT_THAT(id, Succeeds());
    const std::string capture_id = id->get<std::string>();
    live_send_udp(port, 20);
    wait_ticks(capture_id, 2);
    // Exactly one supervisor must match, otherwise the signal below could reach a process of
    // another capture.
    const auto supervisors = live_supervisors_naming(captures.string());
    ASSERT_EQ(supervisors.size(), 1u);
    ASSERT_EQ(live_tcpdumps_naming(captures.string()), 1);

    ASSERT_EQ(::kill(supervisors[0], SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    // A short interval, because the time measured here is itself checked below.
    while (live_tcpdumps_naming(captures.string()) > 0 && std::chrono::steady_clock::now() - killed < 30s)
        std::this_thread::sleep_for(20ms);
    // Taken before the next scan of /proc, so that the scan's own time is not counted.
    const auto gone_after = std::chrono::steady_clock::now() - killed;
    EXPECT_EQ(live_tcpdumps_naming(captures.string()), 0);
    // The kernel ends it at once; the margin is for a loaded machine.
    EXPECT_LT(gone_after, 5s);
    std::printf(
        "tcpdump ended %lld ms after its supervisor was killed\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(gone_after).count()));

    // Wait for the program to notice as well: tcpdump being gone does not mean that its update has
    // been sent.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         updates(capture_id, "stopped").empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    const auto stopped = updates(capture_id, "stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_THAT(stopped[0]["error"].get<std::string>(), HasSubstr("signal 9"));

    auto reply = ipc.call("pcap_capture_stop", {{"captureId", capture_id}});
    EXPECT_THAT(reply,
                FailsWith(StartsWith("the capture had already ended before it was stopped: the capture "
                                     "process ended (signal 9")));
    // The packets recorded before the kill are not thrown away; the user is told where the file
    // is.
    EXPECT_THAT(reply, FailsWith(HasSubstr("is kept in " + captures.string())));
    auto listed = ipc.call("pcap_list_open");
    ASSERT_THAT(listed, Succeeds());
    // The partial file is left on disk but not opened, unlike after an ordinary stop.
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(no_markers(captures));
    EXPECT_FALSE(live_supervisor_logs(captures));
}

// The program finds the supervisor beside itself; without it the start names
// the program that is missing. A stop leaves no supervisor log behind.
TEST_F(LiveCaptureE2E, AMissingSupervisorIsNamedAndAStopLeavesNoLog) {
    const fs::path captures = dir / "captures";
    {
        auto& ipc = driver(captures);
        auto id = start("lo", "udp port 9");
        ASSERT_THAT(id, Succeeds());
        wait_ticks(id->get<std::string>(), 1);
        // Looked at while the capture runs, since the log must be gone once it has stopped.
        // Without this check the later one would also pass if no log were ever written.
        EXPECT_TRUE(live_supervisor_logs(captures)) << "tcpdump's own lines are logged while it records";
        live_send_udp(9, 2);
        EXPECT_THAT(ipc.call("pcap_capture_stop", {{"captureId", id->get<std::string>()}}), Succeeds());
        EXPECT_FALSE(live_supervisor_logs(captures));
        // Ends the first program before another takes its place on the same folder.
        ipc.finish();
    }
    const fs::path alone = dir / "alone";
    fs::create_directories(alone);
    // A hard link puts the real program under a path with nothing beside it. A symbolic link could
    // be resolved back to the folder where the supervisor is.
    fs::create_hard_link(IpcDriver::binary_path(), alone / "corvane-ipc");
    ::setenv("CORVANE_IPC", (alone / "corvane-ipc").c_str(), 1);
    // The variable is set only around this call, so that later tests in the process start the
    // usual program again.
    auto& ipc = driver(captures);
    ::unsetenv("CORVANE_IPC");
    EXPECT_THAT(
        start("lo", nullptr),
        FailsWith(fmt::format("could not run the capture supervisor {}: No such file or directory. It is "
                              "built and installed beside the program.",
                              (alone / "corvane-capture-supervisor").string())));
    // The folder exists from the first half of the test. A start that fails this early must not
    // leave marker files in it.
    EXPECT_TRUE(no_markers(captures));
    ipc.finish();
}

}  // namespace
}  // namespace corvane::e2e
