#include "agent/executor.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "rt/rt.hpp"
#include "testing/block_on.hpp"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using Broadcast = rt::Broadcast<terminal::Chunk>;

terminal::Chunk chunk(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

TEST(ControlCharacters, RefusedWhateverTheirEncoding) {
    struct Case {
        std::string command;
        bool refused;
    };
    const Case cases[] = {
        {"show version", false},  {"", false},     {"show\tversion", true}, {"show version\n", true},
        {"show version\r", true}, {"a\x7f", true}, {"a\xc2\x85", true},  // U+0085
        {"a\xc2\x9f", true},                                             // U+009F
        {"a\x85", true},                                                 // a bare C1 byte
        {"a\xc0\x8a", true},                                             // an overlong line feed
        {"a\xe2\x80\xae", true},                                         // U+202E, a bidi override
        {"a\xc2\xa0", true},                                             // U+00A0
        {"a caf\xc3\xa9", false},                                        // U+00E9
        {"\x1b[A", true},
    };
    for (const auto& c : cases) EXPECT_EQ(has_control_character(c.command), c.refused) << c.command;
    EXPECT_EQ(control_character_refusal().message(),
              "dispatcher error: refusing to send command containing control characters");
}

TEST(AnswerBegun, OnlyTextBeyondTheEchoCounts) {
    struct Case {
        std::string bytes;
        bool begun;
    };
    const Case cases[] = {
        {"", false},
        {" \r\n\x1b[?2004l\r", false},
        {"unam", false},                          // the echo, split across chunks
        {"uname -s", false},                      // the whole echo, no line end yet
        {"uname -s\r\n", false},                  // the echo alone
        {"uname -s\r\n\x1b[?2004l\r\n", false},   // and a mode switch
        {"uname -s\r\n\x1b]0;title\x07", false},  // and a window title
        {"uname -s\r\nLinux\r\n", true},
        {"uname -s\r\n$ ", true},       // a command with no output: its prompt
        {"$ uname -s\r\nLinux", true},  // the echo after a redrawn prompt
        {"Linux\r\n", true},            // a device that does not echo
        {"% Invalid input", true},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_begun(c.bytes, "uname -s"), c.begun) << c.bytes;
    EXPECT_FALSE(answer_begun("\r\n", ""));
    EXPECT_TRUE(answer_begun("x", ""));
}

class CaptureTest : public ::testing::Test {
protected:
    Capture capture(Broadcast::Receiver rx, std::chrono::milliseconds deadline,
                    std::chrono::milliseconds quiet, std::string_view command = "") {
        return testing::block_on(runtime.executor(),
                                 capture_until_quiet(std::move(rx), command, deadline, quiet));
    }
    std::chrono::steady_clock::duration first_prompt(Broadcast::Receiver& rx, std::string_view shown,
                                                     std::chrono::system_clock::time_point opened_at,
                                                     std::chrono::milliseconds deadline) {
        return testing::block_on(runtime.executor(),
                                 await_first_prompt(rx, shown, opened_at, deadline, 200ms));
    }
    rt::Runtime runtime{2, 1};
};

// Nothing at all, not even an echo, is a device still thinking: the capture
// waits to the deadline and then reports silence, not a command still printing.
TEST_F(CaptureTest, SilentDeviceEndsQuietAtTheDeadlineWithNothing) {
    auto [tx, rx] = Broadcast::channel(8);
    const auto start = std::chrono::steady_clock::now();
    auto c = capture(std::move(rx), 500ms, 100ms);
    EXPECT_EQ(c.text, "");
    EXPECT_EQ(c.end, CaptureEnd::quiet);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

// The echo comes at once; the answer after a pause several windows long.
TEST_F(CaptureTest, AnEchoAloneKeepsTheCaptureWaitingForTheAnswer) {
    auto [tx, rx] = Broadcast::channel(8);
    std::jthread device([&tx] {
        tx.send(chunk("uname -s\r\n"));
        std::this_thread::sleep_for(1s);
        tx.send(chunk("Linux\r\n"));
        tx.send(chunk("$ "));
    });
    auto c = capture(std::move(rx), 30s, 200ms, "uname -s");
    EXPECT_EQ(c.text, "uname -s\r\nLinux\r\n$ ");
    EXPECT_EQ(c.end, CaptureEnd::quiet);
}

TEST_F(CaptureTest, AFreshSessionIsWrittenToOnlyOnceItsPromptRests) {
    const auto now = std::chrono::system_clock::now();
    {
        // The banner, then the shell's prompt a moment later.
        auto [tx, rx] = Broadcast::channel(8);
        std::jthread device([&tx] {
            std::this_thread::sleep_for(600ms);
            tx.send(chunk("Last login: today\r\n"));
            std::this_thread::sleep_for(600ms);
            tx.send(chunk("user@host:~$ "));
        });
        const auto start = std::chrono::steady_clock::now();
        const auto left = first_prompt(rx, "Welcome\r\n", now, 30s);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 1200ms);
        EXPECT_LE(left, 30s - 1200ms);
        EXPECT_GT(left, 15s);
    }
    {
        // Already at its prompt, or opened long ago: no wait at all.
        auto [tx, rx] = Broadcast::channel(8);
        EXPECT_EQ(first_prompt(rx, "banner\r\nrouter#", now, 30s), 30s);
        EXPECT_EQ(first_prompt(rx, "partial input", now - 1h, 30s), 30s);
    }
    {
        // A session whose output ends while waiting.
        auto [tx, rx] = Broadcast::channel(8);
        { auto gone = std::move(tx); }
        EXPECT_GT(first_prompt(rx, "", now, 30s), 29s);
    }
    {
        // A prompt never recognised: the wait ends when the session is old enough.
        auto [tx, rx] = Broadcast::channel(8);
        const auto opened = std::chrono::system_clock::now() - first_prompt_wait + 300ms;
        const auto left = first_prompt(rx, "Password:", opened, 30s);
        EXPECT_LE(left, 30s - 250ms);
        EXPECT_GE(left, 20s);
    }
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
    EXPECT_EQ(c.end, CaptureEnd::quiet);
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
    EXPECT_EQ(c.end, CaptureEnd::timeout);
    EXPECT_TRUE(c.text.starts_with("y\ny\n"));
}

TEST_F(CaptureTest, LostChunksLeaveAMarkerAtTheGapAndTheEndOfTheSessionEndsIt) {
    auto [tx, rx] = Broadcast::channel(2);
    for (const char* part : {"1", "2", "3", "4", "5"}) tx.send(chunk(part));
    { auto gone = std::move(tx); }
    auto c = capture(std::move(rx), 30s, 1s);
    EXPECT_EQ(c.text, "\n\u2026 [corvane: output gap \u2014 3 chunks dropped] \u2026\n45");
    EXPECT_EQ(c.end, CaptureEnd::session_closed);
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
