#pragma once

// Line diff of two texts: the edit script that turns the old text into the new
// one, as a longest-common-subsequence walk.
//
// Lines end at a line feed; a carriage return right before it goes too; the
// last line needs no terminator and a final line ending starts no empty line.
// Lines are equal when their bytes are. The result is exactly that of the
// classic walk over the table of suffix LCS lengths: from the first lines of
// both texts, equal lines are emitted as `equal`; at a mismatch, the new line is
// `insert`ed when skipping it keeps a longer common subsequence than skipping
// the old line, otherwise the old line is `delete`d (ties delete first); at the
// end the remaining old lines are deleted, then the remaining new lines
// inserted.
//
// It never builds that table: common leading and trailing lines are taken out
// first, and the rest is computed with bit-parallel rows (one bit per line of
// the new text) recomputed from checkpoints, so memory stays near
// O(lines of the new text × log(lines of the old text) / 8) bytes; two texts
// of 32768 lines take about a megabyte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace corvane::core {

enum class DiffOp : std::uint8_t { equal, insert, remove };

// "equal", "insert", "delete".
std::string_view diff_op_name(DiffOp op) noexcept;

struct DiffLine {
    DiffOp op;
    std::string text;  // the line without its ending: the old line for equal and delete, the new for insert

    bool operator==(const DiffLine&) const = default;
};

struct DiffResult {
    std::vector<DiffLine> lines;
    std::uint64_t added = 0;    // insert lines
    std::uint64_t removed = 0;  // delete lines

    bool operator==(const DiffResult&) const = default;
};

DiffResult diff_lines(std::string_view old_text, std::string_view new_text);

namespace detail {
// diff_lines with a given budget (in 64-bit words) for the rows it computes in
// one go; a small budget exercises the checkpoint recursion in tests.
DiffResult diff_lines(std::string_view old_text, std::string_view new_text, std::size_t row_budget_words);
}  // namespace detail

// The lines of a text as diff_lines splits it.
std::vector<std::string_view> split_diff_lines(std::string_view text);

// {"lines":[{"op":"equal","text":"..."}...],"added":0,"removed":0}. Text that
// is not UTF-8 is written with U+FFFD for the bad bytes.
void to_json(Json& out, const DiffResult& result);
void to_json(Json& out, const DiffLine& line);

}  // namespace corvane::core
