/*
 * Gives the tests sorted corpus paths, the toml++ reading of a text to compare against, and
 * readable values in GoogleTest failure messages.
 */
#pragma once

// Shared by the toml_edit tests: the fuzz corpus and the reference reader
// (toml++).

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reference.hpp"
#include "toml_edit/document.hpp"

namespace corvane::toml_edit::testing {

inline std::filesystem::path corpus_dir() {
    return TOML_EDIT_CORPUS_DIR;
}

inline std::vector<std::filesystem::path> corpus_files(const std::string& sub) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(corpus_dir() / sub)) {
        if (e.is_regular_file()) out.push_back(e.path());
    }
    // Directory iteration has no specified order; sorting gives a repeatable one.
    std::sort(out.begin(), out.end());
    return out;
}

using reference::sorted;

inline reference::Result reference_parse(std::string_view text) {
    return reference::parse(text);
}
inline std::optional<Value> reference_value(std::string_view text) {
    return reference::read(text);
}

inline std::string describe(const Value& v) {
    // Only a float at the top takes this path; floats inside arrays or tables are spelled by
    // format_value.
    if (v.type() == ValueType::float_) return std::to_string(*v.as_float());
    return format_value(v);
}

}  // namespace corvane::toml_edit::testing

namespace corvane::toml_edit {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Value.
inline void PrintTo(const Value& v, std::ostream* os) {
    *os << testing::describe(v);
}
}  // namespace corvane::toml_edit
