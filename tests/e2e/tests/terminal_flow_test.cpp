#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "support/ipc_driver.hpp"
#include "support/ssh_lab.hpp"
#include "testing/temp_dir.hpp"
#include "tests/peers/peers.hpp"

namespace corvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// corvane-ipc read only when the test pumps it, so the test can stop reading
// its output the way a stalled interface would.
class StallableDriver {
public:
    explicit StallableDriver(const std::vector<std::pair<std::string, std::string>>& env) {
        const SpawnedDriver spawned = spawn_driver(env);
        m_pid = spawned.pid;
        m_stdin = spawned.in;
        m_stdout = spawned.out;
    }
    ~StallableDriver() {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        close(m_stdin);
        close(m_stdout);
    }

    void send(const std::string& id, const std::string& cmd, const Json& args) {
        const std::string line = Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        for (std::size_t done = 0; done < line.size();) {
            const auto n = write(m_stdin, line.data() + done, line.size() - done);
            if (n <= 0) throw std::runtime_error("corvane-ipc took no input");
            done += static_cast<std::size_t>(n);
        }
    }

    // Reads and handles output until `done` says so or the time is up.
    bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        char chunk[1 << 16];
        while (!done()) {
            if (Clock::now() > deadline) return false;
            pollfd p{m_stdout, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const auto n = read(m_stdout, chunk, sizeof chunk);
            if (n <= 0) return false;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (auto end = m_buffer.find('\n'); end != std::string::npos; end = m_buffer.find('\n', start)) {
                handle(Json::parse(std::string_view(m_buffer).substr(start, end - start)));
                start = end + 1;
            }
            m_buffer.erase(0, start);
        }
        return true;
    }

    // Answers the host-key question of the lab's sshd: trust its key.
    void trust_host_key(const Json& question) {
        send("trust", "verify_host_key",
             {{"args",
               {{"host", question["host"]},
                {"port", question["port"]},
                {"trust", true},
                {"fingerprint", question["fingerprint"]}}}});
    }

    std::function<void(const std::string&, const Json&)> on_event;
    std::map<std::string, Json> replies;

private:
    void handle(const Json& line) {
        if (line.contains("event"))
            on_event(line["event"].get<std::string>(), line["payload"]);
        else
            replies[line["id"].get<std::string>()] = line;
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_buffer;
};

// A watched session printing numbers beside a session flooding with `yes`,
// through a real sshd, while the reader of the driver's output stops for a
// while: the watched stream must come through whole.
TEST(TerminalFlowE2E, AStalledReaderLosesNoOutputOfTheWatchedSession) {
    SshLab lab;
    auto& sshd = lab.start();
    corvane::testing::TempDir dir;
    std::ofstream(dir / "corvane.toml") << SshLab::device("lab", sshd.port()) << lab.auth();
    StallableDriver driver(lab_env(dir.path()));

    std::string watched;  // its id, once connected
    std::string watched_output;
    std::size_t flood_bytes = 0;
    driver.on_event = [&](const std::string& name, const Json& payload) {
        if (name == "host-key:confirm") {
            driver.trust_host_key(payload);
            return;
        }
        if (name == "pty:" + watched + ":output")
            watched_output += core::base64_decode_unpadded(payload["data_b64"].get<std::string>()).value();
        else if (name.ends_with(":output"))
            flood_bytes += payload["data_b64"].get<std::string>().size() * 3 / 4;
    };
    auto connect = [&](const std::string& id) {
        driver.send(id, "connect_device", {{"deviceId", "lab"}});
        EXPECT_TRUE(driver.pump_until([&] { return driver.replies.contains(id); }, std::chrono::seconds(60)));
        return driver.replies[id].value("ok", std::string());
    };
    const std::string flood = connect("flood");
    watched = connect("watched");
    ASSERT_EQ(watched.size(), 36u);
    auto type = [&](const std::string& session, const std::string& text) {
        driver.send("type-" + session, "send_input",
                    {{"sessionId", session}, {"dataB64", core::base64_encode_unpadded(text)}});
    };
    type(flood, "yes\n");
    type(watched, "seq 1 200000; echo seq-d''one\n");

    driver.pump_until([] { return false; }, std::chrono::seconds(1));
    // The reader stops; both sessions go on producing meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(driver.pump_until([&] { return watched_output.find("seq-done\r\n") != std::string::npos; },
                                  std::chrono::seconds(180)));

    std::string expected;
    for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\r\n";
    const std::string& got = watched_output;
    // The numbers follow the echoed command and the prompt.
    auto first = got.find("1\r\n2\r\n3\r\n");
    while (first != std::string::npos && first > 0 &&
           std::isdigit(static_cast<unsigned char>(got[first - 1])))
        first = got.find("1\r\n2\r\n3\r\n", first + 1);
    ASSERT_NE(first, std::string::npos) << got.substr(0, 300);
    EXPECT_EQ(got.substr(first, expected.size()), expected);
    // The flood was real and still flows; on a loaded machine it may need longer
    // than the watched numbers to reach a mebibyte.
    EXPECT_TRUE(driver.pump_until([&] { return flood_bytes > (1u << 20); }, std::chrono::seconds(60)))
        << flood_bytes << " bytes of flood";
}

// A file of numbered lines catted in one session while replies to other
// requests go out between its output events: every output line of megabytes
// and every reply must come whole (each parses) and the output in order, with
// nothing lost or doubled, whichever lines the driver writes at once and which
// it leaves to its writer.
TEST(TerminalFlowE2E, OutputEventsAndRepliesInterleaveWholeAndInOrder) {
    SshLab lab;
    auto& sshd = lab.start();
    corvane::testing::TempDir dir;
    std::ofstream(dir / "corvane.toml") << SshLab::device("lab", sshd.port()) << lab.auth();
    std::string text;
    for (int i = 1; i <= 120000; ++i)
        text += fmt::format("{:07d} interface GigabitEthernet1/0/{}\n", i, i % 48);
    std::ofstream(dir / "numbered.txt") << text;
    StallableDriver driver(lab_env(dir.path()));

    std::string output;
    driver.on_event = [&](const std::string& name, const Json& payload) {
        if (name == "host-key:confirm")
            driver.trust_host_key(payload);
        else if (name.ends_with(":output"))
            output += core::base64_decode_unpadded(payload["data_b64"].get<std::string>()).value();
    };
    driver.send("connect", "connect_device", {{"deviceId", "lab"}});
    ASSERT_TRUE(
        driver.pump_until([&] { return driver.replies.contains("connect"); }, std::chrono::seconds(60)));
    const std::string session = driver.replies["connect"].value("ok", std::string());
    ASSERT_EQ(session.size(), 36u) << driver.replies["connect"].dump();
    driver.send("cat", "send_input",
                {{"sessionId", session},
                 {"dataB64", core::base64_encode_unpadded("cat " + (dir / "numbered.txt").string() +
                                                          "; echo cat-d''one\n")}});
    int asked = 0;
    ASSERT_TRUE(driver.pump_until(
        [&] {
            driver.send(fmt::format("ask-{}", ++asked), "list_devices", Json::object());
            return output.find("cat-done\r\n") != std::string::npos;
        },
        std::chrono::seconds(180)));
    ASSERT_TRUE(driver.pump_until([&] { return driver.replies.contains(fmt::format("ask-{}", asked)); },
                                  std::chrono::seconds(60)));
    for (int i = 1; i <= asked; ++i)
        EXPECT_TRUE(driver.replies[fmt::format("ask-{}", i)].contains("ok")) << i;

    // The shell's terminal ends each line with CR LF.
    std::string expected;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        expected += text.substr(at, end - at) + "\r\n";
    const auto first = output.find("0000001 ");
    ASSERT_NE(first, std::string::npos) << output.substr(0, 300);
    const std::string_view got = std::string_view(output).substr(first, expected.size());
    const auto differ = std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
    EXPECT_EQ(got.size(), expected.size()) << "bytes from the first line";
    EXPECT_EQ(differ, static_cast<std::ptrdiff_t>(got.size()))
        << "first difference at byte " << differ << ": " << got.substr(differ, 40);
    EXPECT_GT(asked, 1);
}

}  // namespace
}  // namespace corvane::e2e
