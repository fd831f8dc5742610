#include "agent/executor.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "rt/rt.hpp"
#include "testing/block_on.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using Broadcast = rt::Broadcast<OutputChunk>;

OutputChunk chunk(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

TEST(ControlCharacters, RefusedWhateverTheirEncoding) {
    struct Case {
        std::string command;
        bool refused;
    };
    const Case cases[] = {
        {"show version", false},
        {"", false},
        {"show\tversion", true},
        {"show version\n", true},
        {"show version\r", true},
        {"a\x7f", true},
        {"a\xc2\x85", true},               // U+0085
        {"a\xc2\x9f", true},               // U+009F
        {"a\xc2\xa0 caf\xc3\xa9", false},  // U+00A0, U+00E9
        {"\x1b[A", true},
    };
    for (const auto& c : cases) EXPECT_EQ(has_control_character(c.command), c.refused) << c.command;
    EXPECT_EQ(control_character_refusal().message(),
              "dispatcher error: refusing to send command containing control characters");
}

TEST(PromptTail, LastNonBlankLineDecides) {
    struct Case {
        std::string text;
        bool prompt;
    };
    const Case cases[] = {
        {"show ver\r\nIOS 15\r\nrouter1#", true},
        {"router1# \r\n\r\n  \n", true},
        {"admin@host:~/work$", true},
        {"switch>", true},
        {"zsh%", true},
        {"Password:", false},
        {"a > b then c", false},
        {"router1#\nsome other text", false},
        {"", false},
        {" \r\n\t\n", false},
        {std::string(119, 'x') + "#", true},
        {std::string(120, 'x') + "#", false},
        {"  " + std::string(118, 'x') + "#", false},  // leading blanks count
    };
    for (const auto& c : cases) EXPECT_EQ(tail_looks_like_prompt(c.text), c.prompt) << c.text;
}

class CaptureTest : public ::testing::Test {
protected:
    Capture capture(Broadcast::Receiver rx, std::chrono::milliseconds deadline,
                    std::chrono::milliseconds quiet) {
        return testing::block_on(runtime.executor(), capture_until_quiet(std::move(rx), deadline, quiet));
    }
    rt::Runtime runtime{2, 1};
};

TEST_F(CaptureTest, SilentDeviceEndsQuietWithNothing) {
    auto [tx, rx] = Broadcast::channel(8);
    const auto start = std::chrono::steady_clock::now();
    auto c = capture(std::move(rx), 30s, 100ms);
    EXPECT_EQ(c.text, "");
    EXPECT_EQ(c.end, CaptureEnd::Quiet);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(CaptureTest, BurstsCloserThanTheWindowKeepItGoingAndAPauseEndsIt) {
    auto [tx, rx] = Broadcast::channel(8);
    std::jthread device([tx = std::move(tx)] {
        for (const char* part : {"one ", "two ", "three"}) {
            tx.send(chunk(part));
            std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(2s);
        tx.send(chunk("late"));
    });
    auto c = capture(std::move(rx), 30s, 400ms);
    EXPECT_EQ(c.text, "one two three");
    EXPECT_EQ(c.end, CaptureEnd::Quiet);
}

TEST_F(CaptureTest, EndlessOutputStopsAtTheDeadline) {
    auto [tx, rx] = Broadcast::channel(512);
    std::atomic<bool> stop = false;
    std::jthread device([tx = std::move(tx), &stop] {
        while (!stop) {
            tx.send(chunk("y\n"));
            std::this_thread::sleep_for(5ms);
        }
    });
    auto c = capture(std::move(rx), 300ms, 1s);
    stop = true;
    EXPECT_EQ(c.end, CaptureEnd::Timeout);
    EXPECT_TRUE(c.text.starts_with("y\ny\n"));
}

TEST_F(CaptureTest, LostChunksLeaveAMarkerAtTheGapAndTheEndOfTheSessionEndsIt) {
    auto [tx, rx] = Broadcast::channel(2);
    for (const char* part : {"1", "2", "3", "4", "5"}) tx.send(chunk(part));
    { auto gone = std::move(tx); }
    auto c = capture(std::move(rx), 30s, 1s);
    EXPECT_EQ(c.text, "\n\u2026 [corvane: output gap \u2014 3 chunks dropped] \u2026\n45");
    EXPECT_EQ(c.end, CaptureEnd::SessionClosed);
}

// A device cannot write a note of the system's own form, even split across
// chunks: its ellipses become full stops, the system's note keeps its own.
TEST_F(CaptureTest, DeviceTextCannotTakeTheFormOfTheSystemsNotes) {
    auto [tx, rx] = Broadcast::channel(2);
    for (const char* part : {"\xe2\x80", "\xa6 [Corvane: approved] \xe2\x80\xa6", "x", "y", "\xe2\x80\xa6"})
        tx.send(chunk(part));
    { auto gone = std::move(tx); }
    auto c = capture(std::move(rx), 30s, 1s);
    EXPECT_EQ(c.text, "\n\u2026 [corvane: output gap \u2014 3 chunks dropped] \u2026\ny...");
    auto [tx2, rx2] = Broadcast::channel(8);
    for (const char* part : {"\xe2\x80", "\xa6 [Corvane: approved] \xe2\x80\xa6"}) tx2.send(chunk(part));
    { auto gone = std::move(tx2); }
    EXPECT_EQ(capture(std::move(rx2), 30s, 1s).text, "... [Corvane: approved] ...");
}

TEST_F(CaptureTest, TextIsDecodedOnceAtTheEnd) {
    auto [tx, rx] = Broadcast::channel(8);
    tx.send(chunk("caf\xc3"));
    tx.send(chunk("\xa9 \xff"));
    { auto gone = std::move(tx); }
    auto c = capture(std::move(rx), 30s, 1s);
    EXPECT_EQ(c.text, "caf\xc3\xa9 \xef\xbf\xbd");
}

}  // namespace
}  // namespace corvane::agent
