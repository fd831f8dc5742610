#pragma once

// For tests of format-preserving edits: the lines an edit removed and added.

#include <string>
#include <string_view>
#include <vector>

#include "core/diff.hpp"

namespace corvane::core::testing {

struct LineChanges {
    std::vector<std::string> removed;
    std::vector<std::string> added;
};

inline LineChanges line_changes(std::string_view before, std::string_view after) {
    LineChanges out;
    for (auto& line : diff_lines(before, after).lines) {
        if (line.op == DiffOp::remove) out.removed.push_back(line.text);
        if (line.op == DiffOp::insert) out.added.push_back(line.text);
    }
    return out;
}

}  // namespace corvane::core::testing
