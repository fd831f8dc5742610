/*
 * Tests a byte ring that is bounded by a line count and a byte count at once. Expected results
 * come either from hand-written values or from a slow deque model that is fed the same chunks and
 * trims one byte at a time. The threaded tests share one ring between threads: in one a helper
 * thread holds the ring's mutex while the main thread asks for the length, in the other three
 * readers take copies while the main thread pushes.
 */
#include "core/scrollback.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::core {

// Hands a test the ring's own mutex. It stands in corvane::core because a struct of this name
// inside the unnamed namespace would be a different type from one the header can refer to.
struct ScrollbackRingTestAccess {
    static std::mutex& mutex(ScrollbackRing& ring) { return ring.m_mutex; }
};

namespace {

// The ring's rule taken literally: append, then drop the oldest byte while
// either limit is exceeded.
class ByteModel {
public:
    ByteModel(std::size_t max_lines, std::size_t max_bytes)
        : m_max_lines(max_lines), m_max_bytes(max_bytes) {}

    void push(std::string_view chunk) {
        for (char c : chunk) {
            m_bytes.push_back(c);
            if (c == '\n') ++m_lines;
        }
        // Both limits are checked again after each dropped byte. With 1 line and 4 bytes allowed,
        // "ab\ncd\nef" has 8 bytes and 2 newlines; dropping a, b, the newline and c leaves
        // "d\nef", which meets both. The byte test needs no check for empty, since a size above a
        // limit is never zero.
        while (m_bytes.size() > m_max_bytes || (m_lines > m_max_lines && !m_bytes.empty())) {
            // A line stops counting only when its newline leaves, so a line that has lost its
            // beginning still counts as one.
            if (m_bytes.front() == '\n') --m_lines;
            m_bytes.pop_front();
        }
    }
    std::string snapshot() const { return {m_bytes.begin(), m_bytes.end()}; }
    std::size_t lines() const { return m_lines; }

private:
    std::size_t m_max_lines, m_max_bytes;
    std::deque<char> m_bytes;
    std::size_t m_lines = 0;
};

// The expected byte length has no field of its own, because it is the size of the expected
// snapshot.
struct RingCase {
    std::string name;
    std::size_t max_lines;
    std::size_t max_bytes;
    std::vector<std::string> pushes;
    std::string snapshot;
    std::size_t lines;
};

TEST(ScrollbackRing, EdgeCases) {
    // The wrap-around row with limits 1 and 6 goes: "abcd", then "bcde\nf", then "fg\nh", then
    // "hi\n". The last push makes 6 bytes but 2 newlines, so there the line limit alone forces the
    // trim.
    const std::vector<RingCase> cases = {
        {"line limit keeps the last lines", 2, 100, {"a\n", "b\n", "c\n"}, "b\nc\n", 2},
        {"an unfinished last line is not counted", 2, 100, {"a\n", "b\n", "c"}, "a\nb\nc", 2},
        {"partial last line survives a line trim", 1, 100, {"a\nb\npartial"}, "b\npartial", 1},
        {"byte limit keeps the last bytes", 100, 4, {"abcdef"}, "cdef", 0},
        {"byte trim stops once both limits hold", 1, 4, {"ab\ncd\nef"}, "d\nef", 1},
        {"byte trim may leave a partial first line", 10, 6, {"abcdef\n", "gh\n"}, "ef\ngh\n", 2},
        {"chunk larger than the ring", 10, 4, {"xy\n", "0123456789"}, "6789", 0},
        {"chunk larger than the ring keeps its newlines", 10, 4, {"0123\n5\n7"}, "\n5\n7", 2},
        {"no lines allowed", 0, 100, {"ab\ncd"}, "cd", 0},
        {"no bytes allowed", 10, 0, {"ab\ncd"}, "", 0},
        {"empty push changes nothing", 2, 4, {"ab\n", ""}, "ab\n", 1},
        {"CR LF endings: CR is a byte, not a line", 1, 100, {"a\r\nb\r\n"}, "b\r\n", 1},
        {"lone CR never ends a line", 1, 100, {"a\rb\rc\r"}, "a\rb\rc\r", 0},
        {"CR counts toward the byte limit", 100, 3, {"a\r\n\r\n"}, "\n\r\n", 2},
        {"trims across the wrap-around", 1, 6, {"abcd", "e\nf", "g\nh", "i\n"}, "hi\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScrollbackRing ring(c.max_lines, c.max_bytes);
        for (const auto& p : c.pushes) ring.push(p);
        EXPECT_EQ(ring.snapshot(), c.snapshot);
        EXPECT_EQ(ring.line_count(), c.lines);
        EXPECT_EQ(ring.len_bytes(), c.snapshot.size());
    }
}

TEST(ScrollbackRing, ClearEmptiesItAndItFillsAgain) {
    ScrollbackRing ring(10, 8);
    // These 10 bytes exceed the limit of 8, so the ring has already trimmed once when it is
    // cleared.
    ring.push("abc\ndefgh\n");
    ring.clear();
    EXPECT_EQ(ring.snapshot(), "");
    EXPECT_EQ(ring.line_count(), 0u);
    EXPECT_EQ(ring.len_bytes(), 0u);
    ring.push("x\ny");
    EXPECT_EQ(ring.snapshot(), "x\ny");
    EXPECT_EQ(ring.line_count(), 1u);
}

TEST(ScrollbackRing, MatchesTheByteByByteRuleOnRandomChunks) {
    // The fixed seed lets the same build repeat a failure at the reported round and step.
    std::mt19937 rng(20240501);
    for (int round = 0; round < 300; ++round) {
        // Both limits can come out as 0, which covers the rings that may hold no line or no byte.
        const std::size_t max_lines = rng() % 12;
        const std::size_t max_bytes = rng() % 70;
        ScrollbackRing ring(max_lines, max_bytes);
        ByteModel model(max_lines, max_bytes);
        for (int step = 0; step < 60; ++step) {
            // About one chunk in four may reach 149 bytes, more than the largest possible byte
            // limit of 69; the others stay below 12 bytes and build up gradually.
            std::string chunk(rng() % (rng() % 4 == 0 ? 150 : 12), '\0');
            for (auto& c : chunk) c = "ab\n\r"[rng() % 4];
            ring.push(chunk);
            model.push(chunk);
            ASSERT_EQ(ring.snapshot(), model.snapshot()) << "round " << round << " step " << step;
            ASSERT_EQ(ring.line_count(), model.lines());
            // Clears after steps 16, 33 and 50, so each round also tests refilling. The model has
            // no clear and is replaced by an empty one with the same limits.
            if (step % 17 == 16) {
                ring.clear();
                model = ByteModel(max_lines, max_bytes);
            }
        }
    }
}

TEST(ScrollbackRing, TryLenBytesNeverWaits) {
    ScrollbackRing ring(10, 100);
    ring.push("abc\n");
    EXPECT_EQ(ring.try_len_bytes(), 4u);
    std::atomic<bool> held = false, release = false;
    // The lock has to be held by another thread, since trying a std::mutex that the calling thread
    // already owns is undefined.
    std::thread holder([&] {
        std::lock_guard lock(ScrollbackRingTestAccess::mutex(ring));
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    // A failed EXPECT still goes on to the release and the join. An early return here would
    // destroy a joinable thread, which ends the process.
    EXPECT_EQ(ring.try_len_bytes(), std::nullopt);
    release = true;
    holder.join();
    EXPECT_EQ(ring.try_len_bytes(), ring.len_bytes());
}

// One writer and several readers at once: every copy a reader takes keeps the
// limits, and the end state is what the same pushes give on one thread.
TEST(ScrollbackRing, ConcurrentReadersSeeConsistentCopies) {
    constexpr std::size_t kLines = 50, kBytes = 1000;
    ScrollbackRing ring(kLines, kBytes);
    ByteModel model(kLines, kBytes);
    std::vector<std::string> chunks;
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::string chunk(rng() % 80, 'x');
        for (auto& c : chunk)
            if (rng() % 9 == 0) c = '\n';
        chunks.push_back(chunk);
        // The model is filled before any reader starts, so it needs no lock.
        model.push(chunk);
    }
    std::atomic<bool> done = false;
    std::atomic<int> violations = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                const std::string copy = ring.snapshot();
                const auto newlines = static_cast<std::size_t>(std::count(copy.begin(), copy.end(), '\n'));
                if (copy.size() > kBytes || newlines > kLines) ++violations;
                // These are separate calls and the writer may push in between, so each value is
                // held against its own limit and not against the copy.
                if (ring.line_count() > kLines || ring.len_bytes() > kBytes) ++violations;
                (void)ring.try_len_bytes();
            }
        });
    }
    for (const auto& c : chunks) ring.push(c);
    // Set only after the last push, so the readers keep going for as long as the ring changes.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(ring.snapshot(), model.snapshot());
    EXPECT_EQ(ring.line_count(), model.lines());
}

TEST(ScrollbackRing, SessionLimits) {
    ScrollbackRing ring(ScrollbackRing::session_max_lines, ScrollbackRing::session_max_bytes);
    EXPECT_EQ(ring.max_lines(), 32768u);
    EXPECT_EQ(ring.max_bytes(), 4194304u);
    const std::string line(99, 'x');
    // Each line is 100 bytes, so 32768 lines take 3276800 bytes. That is below the byte limit, and
    // the line limit decides.
    for (int i = 0; i < 40000; ++i) ring.push(line + "\n");
    EXPECT_EQ(ring.line_count(), 32768u);
    EXPECT_EQ(ring.len_bytes(), 3276800u);
    // 6000000 bytes without a newline push out every earlier line, so now the byte limit decides
    // and the line count falls to 0.
    for (int i = 0; i < 20; ++i) ring.push(std::string(300000, 'y'));
    EXPECT_EQ(ring.len_bytes(), 4194304u);
    EXPECT_EQ(ring.line_count(), 0u);
}

}  // namespace
}  // namespace corvane::core
