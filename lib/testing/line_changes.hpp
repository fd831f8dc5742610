#pragma once

// For tests of format-preserving edits: the lines an edit removed and added.
// Built on core's line diff, so the test binary links corvane::core.

#include <string>
#include <string_view>
#include <vector>

#include "core/diff.hpp"

namespace corvane::testing {

struct LineChanges {
    std::vector<std::string> removed;
    std::vector<std::string> added;
};

inline LineChanges line_changes(std::string_view before, std::string_view after) {
    LineChanges out;
    for (auto& line : core::diff_lines(before, after).lines) {
        if (line.op == core::DiffOp::remove) out.removed.push_back(line.text);
        if (line.op == core::DiffOp::insert) out.added.push_back(line.text);
    }
    return out;
}

}  // namespace corvane::testing
