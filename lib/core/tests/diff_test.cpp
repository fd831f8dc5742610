/*
 * Holds diff_lines against a slow reference that fills a complete table of common subsequence
 * lengths. Hand-written cases pin the expected output, and random texts then compare both results,
 * including the added and removed counts. One test calls the inner function with a row budget of
 * 1, and one uses texts too large for the reference and checks only the totals. The JSON form is
 * tested last.
 */
#include "core/diff.hpp"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::core {
namespace {

using enum DiffOp;

// The walk over the full table of suffix LCS lengths, as written down: the
// reference the fast diff must reproduce line for line.
DiffResult plain_diff(std::string_view old_text, std::string_view new_text) {
    const auto a = split_diff_lines(old_text);
    const auto b = split_diff_lines(new_text);
    const std::size_t n = a.size(), m = b.size();
    // The extra row and column stay zero: they stand for an empty rest of either text and end the
    // recurrence below.
    std::vector<std::uint32_t> table((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * (m + 1) + j]; };
    // Cell (i, j) is the longest common subsequence of a from i on and b from j on. It reads cells
    // at i + 1 and j + 1, so both loops must run downwards.
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    DiffResult r;
    std::size_t i = 0, j = 0;
    // A line is inserted only when dropping the old line would keep strictly less; a tie removes.
    // For "a, b" against "b, a" both neighbours hold 1, so a is removed, b is equal and a is then
    // inserted.
    while (i < n && j < m) {
        if (a[i] == b[j]) {
            r.lines.push_back({equal, std::string(a[i])});
            ++i, ++j;
        } else if (at(i + 1, j) < at(i, j + 1)) {
            r.lines.push_back({insert, std::string(b[j++])});
            ++r.added;
        } else {
            r.lines.push_back({remove, std::string(a[i++])});
            ++r.removed;
        }
    }
    // At most one of these two loops has work, since the walk above ends when one side is used up.
    for (; i < n; ++i, ++r.removed) r.lines.push_back({remove, std::string(a[i])});
    for (; j < m; ++j, ++r.added) r.lines.push_back({insert, std::string(b[j])});
    return r;
}

// Puts the whole result on one line for comparison: a sign and the text of each line, closed by a
// bar, then the counts, as in " x|-a|+b| y| +1 -1".
std::string render(const DiffResult& r) {
    std::string out;
    for (const auto& l : r.lines)
        out += fmt::format("{}{}|", l.op == equal ? ' ' : l.op == insert ? '+' : '-', l.text);
    return out + fmt::format(" +{} -{}", r.added, r.removed);
}

struct DiffCase {
    std::string name;
    std::string old_text, new_text;
    std::string expected;  // render() of the result
};

TEST(Diff, EdgeCases) {
    const std::vector<DiffCase> cases = {
        {"both empty", "", "", " +0 -0"},
        {"empty old", "", "a\nb\nc\n", "+a|+b|+c| +3 -0"},
        {"empty new", "a\nb\nc", "", "-a|-b|-c| +0 -3"},
        {"identical", "a\nb\n", "a\nb\n", " a| b| +0 -0"},
        {"final line feed on one side only", "a\nb", "a\nb\n", " a| b| +0 -0"},
        {"CR LF against LF", "a\r\nb\r\n", "a\nb\n", " a| b| +0 -0"},
        {"lone CR stays in the line", "a\rb\n", "a\n", "-a\rb|+a| +1 -1"},
        {"CR at the very end stays", "a\r", "a", "-a\r|+a| +1 -1"},
        {"blank lines are lines", "\n\n", "\n", " |-| +0 -1"},
        {"one changed line", "a", "b", "-a|+b| +1 -1"},
        {"changed middle line", "x\na\ny", "x\nb\ny", " x|-a|+b| y| +1 -1"},
        {"swapped lines: delete first on a tie", "a\nb", "b\na", "-a| b|+a| +1 -1"},
        {"replaced block", "a\nb", "c\nd", "-a|-b|+c|+d| +2 -2"},
        {"trailing spaces and case differ", "a \nB", "a\nb", "-a |-B|+a|+b| +2 -2"},
        // The walk takes an equal line as soon as it meets one, even one that
        // also ends both texts.
        {"early match of a common last line", "b\na\na", "a", "-b| a|-a| +0 -2"},
        {"early match on the new side", "a", "x\na\na", "+x| a|+a| +2 -0"},
        {"insert preferred when it keeps more", "a\nb\nc", "x\nb\nc", "-a|+x| b| c| +1 -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DiffResult r = diff_lines(c.old_text, c.new_text);
        EXPECT_EQ(render(r), c.expected);
        // The reference is checked on the same cases, so the random tests below do not rest on an
        // untested walk.
        EXPECT_EQ(r, plain_diff(c.old_text, c.new_text));
    }
}

std::string random_text(std::mt19937& rng, std::size_t max_lines, unsigned alphabet) {
    std::string out;
    const std::size_t n = rng() % (max_lines + 1);
    for (std::size_t i = 0; i < n; ++i) {
        // One-letter lines from a small alphabet repeat often, which gives many ties and many
        // possible matches.
        out += static_cast<char>('a' + rng() % alphabet);
        out += rng() % 8 == 0 ? "\r\n" : "\n";
    }
    // Only the line feed goes. A last line that ended in CR LF keeps its CR, which then counts as
    // part of the line.
    if (!out.empty() && rng() % 3 == 0) out.pop_back();  // no final line ending
    return out;
}

// Related texts: the old one with random lines dropped, changed and added.
std::string mutate(std::mt19937& rng, std::string_view text, unsigned alphabet) {
    std::string out;
    for (auto line : split_diff_lines(text)) {
        // One line in ten is dropped and one in ten gets a new line in front of it; the rest are
        // copied. Endings all become LF.
        const unsigned roll = rng() % 10;
        if (roll == 0) continue;
        if (roll == 1) out += static_cast<char>('a' + rng() % alphabet), out += '\n';
        out += line;
        out += '\n';
    }
    return out;
}

TEST(Diff, EqualsThePlainWalkOnRandomTexts) {
    // The fixed seed makes a failing round come up again on the next run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        const unsigned alphabet = 1 + rng() % 6;
        // Every tenth round may have up to 200 lines, the others up to 24, which keeps 3000 full
        // tables cheap.
        const std::size_t size = round % 10 == 0 ? 200 : 24;
        const std::string a = random_text(rng, size, alphabet);
        const std::string b = rng() % 2 ? random_text(rng, size, alphabet) : mutate(rng, a, alphabet);
        const DiffResult fast = diff_lines(a, b);
        const DiffResult plain = plain_diff(a, b);
        // The rendered form comes first because it reads well in a failure message; the second
        // check compares the results themselves.
        ASSERT_EQ(render(fast), render(plain)) << "round " << round;
        ASSERT_EQ(fast, plain);
    }
}

// A tiny row budget forces the checkpointed recomputation at several levels.
TEST(Diff, CheckpointedRowsGiveTheSameWalk) {
    std::mt19937 rng(99);
    for (int round = 0; round < 40; ++round) {
        // Up to 31 different characters, from 'a' to 0x7F at most, so a line is still one ASCII
        // byte and never a line ending.
        const unsigned alphabet = 2 + rng() % 30;
        const std::string a = random_text(rng, 900, alphabet);
        const std::string b = round % 2 ? random_text(rng, 300, alphabet) : mutate(rng, a, alphabet);
        ASSERT_EQ(detail::diff_lines(a, b, 1), plain_diff(a, b)) << "round " << round;
    }
}

TEST(Diff, LargeTextsAreComparedWithoutATable) {
    // 32768 lines on each side: a full table would take 4 GiB.
    std::string a, b;
    for (int i = 0; i < 32768; ++i) {
        a += fmt::format("line {}\n", i);
        b += fmt::format("line {}\n", i % 7 == 3 ? i + 1 : i);
    }
    const DiffResult r = diff_lines(a, b);
    std::uint64_t equal_lines = 0;
    for (const auto& l : r.lines) equal_lines += l.op == equal;
    // Each old line is either kept or removed and each new line either kept or added, so both sums
    // must give the line count.
    EXPECT_EQ(equal_lines + r.removed, 32768u);
    EXPECT_EQ(equal_lines + r.added, 32768u);
    EXPECT_GT(equal_lines, 28000u);
}

TEST(Diff, JsonForm) {
    // The remove operation is written as "delete", and the quote, backslash and control character
    // must come out escaped.
    Json j = diff_lines("x\nq\"\\\x01\ny", "x\nb\ny");
    EXPECT_EQ(j.dump(), R"({"lines":[{"op":"equal","text":"x"},{"op":"delete","text":"q\"\\\u0001"},)"
                        R"({"op":"insert","text":"b"},{"op":"equal","text":"y"}],"added":1,"removed":1})");
    Json empty = diff_lines("", "");
    EXPECT_EQ(empty.dump(), R"({"lines":[],"added":0,"removed":0})");
    // A byte that is not UTF-8 turns into U+FFFD, so the text can still be put into JSON.
    Json invalid = diff_lines("\xff", "");
    EXPECT_EQ(invalid["lines"][0]["text"], "\xef\xbf\xbd");
}

}  // namespace
}  // namespace corvane::core
