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
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = test_peers::process_cmdline(static_cast<pid_t>(std::stoi(name)));
        if (cmdline.starts_with("tcpdump") && cmdline.find(needle) != std::string::npos) ++count;
    }
    return count;
}

void live_send_udp(std::uint16_t port, int datagrams) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < datagrams; ++i)
        ::sendto(fd, "corvane", 7, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
}

class LiveCaptureE2E : public ::testing::Test {
protected:
    IpcDriver& driver(const fs::path& captures) {
        m_driver.emplace(std::vector<std::pair<std::string, std::string>>{
            {"CORVANE_CONFIG", (dir / "config.toml").string()},
            {"HOME", (dir / "home").string()},
            {"CORVANE_PCAP_ENABLED", ""},
            {"CORVANE_PCAP_DIR", captures.string()},
        });
        return *m_driver;
    }

    static Json request(const std::string& interface, const Json& bpf) {
        return {{"interface", interface}, {"bpf", bpf},     {"snaplen", 262144},
                {"max_file_mb", 10},      {"max_files", 2}, {"max_duration_secs", 0}};
    }

    std::expected<Json, std::string> start(const std::string& interface, const Json& bpf) {
        return m_driver->call("pcap_capture_start", {{"request", request(interface, bpf)}});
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

    void wait_ticks(const std::string& id, std::uint64_t n) {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            auto seen = ticks(id);
            if (!seen.empty() && seen.back() >= n) return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "no update with elapsed_secs " << n;
    }

    static bool no_markers(const fs::path& folder) {
        for (const auto& e : fs::directory_iterator(folder)) {
            const auto ext = e.path().extension();
            if (ext == ".running" || ext == ".beat") return false;
        }
        return true;
    }

    corvane::testing::TempDir dir;
    std::optional<IpcDriver> m_driver;
};

TEST_F(LiveCaptureE2E, RecordsLoopbackAndStopOpensWhatWasSent) {
    const fs::path captures = dir / "captures";
    auto& ipc = driver(captures);
    auto nics = ipc.call("pcap_list_interfaces");
    ASSERT_THAT(nics, Succeeds());
    EXPECT_TRUE(std::any_of(nics->begin(), nics->end(), [](const Json& n) {
        return n["name"] == "lo" && n["loopback"] == true && n["up"] == true;
    }));

    const std::uint16_t port = static_cast<std::uint16_t>(40000 + ::getpid() % 20000);
    auto id = start("lo", fmt::format("udp port {}", port));
    ASSERT_THAT(id, Succeeds());
    const std::string capture_id = id->get<std::string>();
    EXPECT_EQ(live_tcpdumps_naming(captures.string()), 1);
    live_send_udp(port, 50);
    wait_ticks(capture_id, 3);
    auto seen = ticks(capture_id);
    // The start's own update (0) may come before or after the monitor's first.
    std::erase(seen, 0u);
    EXPECT_EQ(std::vector<std::uint64_t>(seen.begin(), seen.begin() + 3),
              (std::vector<std::uint64_t>{1, 2, 3}));

    auto summary = ipc.call("pcap_capture_stop", {{"captureId", capture_id}});
    ASSERT_THAT(summary, Succeeds());
    EXPECT_EQ((*summary)["packets"], 50);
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
    EXPECT_THAT(ipc.call("pcap_capture_stop", {{"captureId", capture_id}}),
                FailsWith("no capture is recording with id " + capture_id));
}

TEST_F(LiveCaptureE2E, HostileFiltersAndInterfacesStayData) {
    const fs::path captures = dir / "captures";
    driver(captures);
    const fs::path planted = dir / "planted.pcap";
    // Without "--" tcpdump would take this for its -w option and write there.
    auto as_option = start("lo", "-w" + planted.string());
    EXPECT_THAT(as_option, FailsWith(StartsWith("tcpdump: ")));
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_TRUE(no_markers(captures));

    struct Case {
        std::string bpf;
        std::string message;
    };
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
    EXPECT_THAT(start("lo -w " + planted.string(), nullptr),
                FailsWith(fmt::format("i/o error: `lo -w {}` is not a capturable interface on this machine",
                                      planted.string())));
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_EQ(live_tcpdumps_naming(dir.path().string()), 0);
}

TEST_F(LiveCaptureE2E, AFolderNameOfShellWordsRecordsAndRunsNothing) {
    const fs::path touched = dir / "touched";
    const fs::path captures = dir / fmt::format("it's a $(touch {}) ; folder", touched.string());
    auto& ipc = driver(captures);
    auto id = start("lo", "udp port 9");
    ASSERT_THAT(id, Succeeds());
    live_send_udp(9, 3);
    wait_ticks(id->get<std::string>(), 1);
    auto summary = ipc.call("pcap_capture_stop", {{"captureId", id->get<std::string>()}});
    ASSERT_THAT(summary, Succeeds());
    EXPECT_EQ((*summary)["packets"], 3);
    EXPECT_FALSE(fs::exists(touched));
    EXPECT_EQ(fs::status(captures).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LiveCaptureE2E, EndingTheDriverStopsEveryCapture) {
    const fs::path captures = dir / "captures";
    auto& ipc = driver(captures);
    ASSERT_THAT(start("lo", "udp port 9"), Succeeds());
    ASSERT_THAT(start("lo", nullptr), Succeeds());
    EXPECT_EQ(live_tcpdumps_naming(captures.string()), 2);
    EXPECT_EQ(ipc.finish(), 0);
    EXPECT_EQ(live_tcpdumps_naming(captures.string()), 0);
    EXPECT_TRUE(no_markers(captures));
}

// A crashed program cannot stop anything: the heartbeat going stale does.
TEST_F(LiveCaptureE2E, AKilledDriverLeavesNoTcpdumpBehind) {
    const fs::path captures = dir / "captures";
    auto& ipc = driver(captures);
    ASSERT_THAT(start("lo", "udp port 9"), Succeeds());
    ASSERT_EQ(live_tcpdumps_naming(captures.string()), 1);
    ASSERT_EQ(::kill(ipc.pid(), SIGKILL), 0);
    ipc.finish();
    const auto killed = std::chrono::steady_clock::now();
    while (live_tcpdumps_naming(captures.string()) > 0 && std::chrono::steady_clock::now() - killed < 60s)
        std::this_thread::sleep_for(250ms);
    EXPECT_EQ(live_tcpdumps_naming(captures.string()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 40s);
}

}  // namespace
}  // namespace corvane::e2e
