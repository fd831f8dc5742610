#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/ipc_driver.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::e2e {
namespace {

TEST(DriverTest, UnknownCommandAndMalformedLines) {
    IpcDriver d;
    d.send_line(R"({"id":1,"cmd":"nope","args":{}})");
    d.send_line("this is not json");
    d.send_line(R"({"id":"s","cmd":"list_devices","args":[]})");
    d.send_line("");
    EXPECT_EQ(d.finish(), 0);
    auto lines = d.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"id":1,"err":"Command nope not found"})");
    EXPECT_EQ(lines[1], R"({"id":null,"err":"invalid request: expected an object with a string `cmd`"})");
    EXPECT_EQ(lines[2], R"({"id":"s","err":"invalid request: `args` must be an object"})");
}

// A line nested without bound is refused whole (its id included), and the
// driver goes on answering; 64 levels are still read.
TEST(DriverTest, ALineNestedTooDeeplyIsRefused) {
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    IpcDriver d;
    d.send_line(R"({"id":)" + nested(200000) + R"(,"cmd":"network_state"})");
    d.send_line(R"({"id":"a","cmd":"add_group","args":{"path":)" + nested(63) + "}}");
    d.send_line(R"({"id":"b","cmd":"add_group","args":{"path":)" + nested(62) + "}}");
    d.send_line(R"({"id":"c","cmd":"network_state"})");
    EXPECT_EQ(d.finish(), 0);
    const std::string too_deep = R"({"id":null,"err":"invalid request: nested deeper than 64 levels"})";
    EXPECT_THAT(d.lines(),
                ::testing::UnorderedElementsAre(
                    too_deep, too_deep,
                    R"({"id":"b","err":"invalid args `path` for command `add_group`: invalid type: )"
                    R"(sequence, expected a string"})",
                    R"({"id":"c","ok":"connected"})"));
}

// An array argument is read from the request's text, element by element, with
// the refusals of the whole line read at once: bytes that are not UTF-8 or
// nesting past the limit refuse the line, the last of a repeated key stands,
// and a fault in a later element is that element's.
TEST(DriverTest, ArrayArgumentsAreRefusedAsTheWholeLine) {
    const std::string dev = R"({"id":"r1","host":"h","vendor":"v","auth":"a"})";
    const auto import = [](std::string id, std::string args) {
        return R"({"id":")" + id + R"(","cmd":"import_connections","args":{)" + args + "}}";
    };
    IpcDriver d;
    d.send_line(import("a", R"("devices":[{"id":"x","host":"h)"
                            "\xff"
                            R"(","vendor":"v","auth":"a"}])"));
    d.send_line(import("b", R"("devices":[)" + dev + R"(],"devices":"x")"));
    d.send_line(import(
        "c", R"("devices":[)" + dev + R"(,{"zone":)" + std::string(62, '[') + std::string(62, ']') + "}]"));
    d.send_line(import("d", R"("devices":[)" + dev + R"(,{"host":"h","vendor":"v","auth":"a"}])"));
    d.send_line(import(
        "e", R"("devices":[)" + dev + R"(,{"id":"y","host":"h","vendor":"v","auth":"a","port":1e9}])"));
    EXPECT_EQ(d.finish(), 0);
    const std::string refused = "invalid args `devices` for command `import_connections`: ";
    EXPECT_THAT(d.lines(),
                ::testing::UnorderedElementsAre(
                    R"({"id":null,"err":"invalid request: expected an object with a string `cmd`"})",
                    R"({"id":"b","err":")" + refused + R"(invalid type: string, expected a sequence"})",
                    R"({"id":null,"err":"invalid request: nested deeper than 64 levels"})",
                    R"({"id":"d","err":")" + refused + R"(missing field `id`"})",
                    R"({"id":"e","err":")" + refused +
                        R"(invalid type: floating point `1000000000.0`, expected u16"})"));
}

TEST(DriverTest, ExitsAfterStdinClosesWithEveryReplyWritten) {
    IpcDriver d;
    for (int i = 0; i < 200; ++i) d.send_line(fmt::format(R"({{"id":{},"cmd":"no_such_command"}})", i));
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(d.lines().size(), 200u);
}

// A caller that sends without reading the replies is not read from once a few
// MiB of them wait; read at last, every reply arrives and the driver ends.
TEST(DriverTest, ACallerThatReadsNoRepliesIsNotReadFrom) {
    const SpawnedDriver driver = spawn_driver();
    ASSERT_EQ(fcntl(driver.in, F_SETFL, O_NONBLOCK), 0);

    // Each reply repeats the unknown name: about 100 kB a line.
    const std::string name(100'000, 'x');
    std::string input;
    constexpr int lines = 100;  // 10 MB of replies, past what may wait (the pipe and 1 MiB queued)
    for (int i = 0; i < lines; ++i) input += fmt::format(R"({{"id":{},"cmd":"{}"}})", i, name) + "\n";
    std::size_t sent = 0;
    while (sent < input.size()) {
        pollfd pfd{driver.in, POLLOUT, 0};
        if (poll(&pfd, 1, 2000) == 0) break;  // no longer read from
        const ssize_t n = write(driver.in, input.data() + sent, input.size() - sent);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else
            ASSERT_TRUE(errno == EAGAIN || errno == EINTR) << std::strerror(errno);
    }
    EXPECT_LT(sent, input.size() / 2);

    std::string replies;
    std::thread reader([&] {
        char chunk[1 << 16];
        for (ssize_t n; (n = read(driver.out, chunk, sizeof chunk)) != 0;)
            if (n > 0)
                replies.append(chunk, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
    });
    EXPECT_EQ(fcntl(driver.in, F_SETFL, 0), 0);
    while (sent < input.size()) {
        const ssize_t n = write(driver.in, input.data() + sent, input.size() - sent);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            break;
    }
    close(driver.in);
    int status = 0;
    while (waitpid(driver.pid, &status, 0) < 0 && errno == EINTR) {
    }
    reader.join();
    close(driver.out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(std::count(replies.begin(), replies.end(), '\n'), lines);
    EXPECT_NE(replies.find(fmt::format(R"({{"id":{},"err":"Command {} not found"}})", lines - 1, name)),
              std::string::npos);
}

// This platform does not watch reachability: the state is "connected", and the
// log says so in plain words.
TEST(DriverTest, NetworkStateIsConnectedAndTheLogSaysWhy) {
    testing::TempDir dir;
    testing::write_file(dir / "config.toml",
                        "[developer]\nlog_to_file = true\nlog_dir = \"" + (dir / "logs").string() + "\"\n");
    IpcDriver d({{"CORVANE_CONFIG", (dir / "config.toml").string()},
                 {"CORVANE_LOG_TO_FILE", ""},
                 {"HOME", (dir / "home").string()}});
    EXPECT_EQ(d.call("network_state"), Json("connected"));
    ASSERT_EQ(d.finish(), 0);
    EXPECT_TRUE(d.events().empty());
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "logs"))
        log += testing::read_file(entry.path());
    EXPECT_THAT(log,
                ::testing::HasSubstr("network reachability is not detected on this platform; the network "
                                     "state reports connected."));
}

}  // namespace
}  // namespace corvane::e2e
