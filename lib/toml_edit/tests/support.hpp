#pragma once

// Shared by the toml_edit tests: file access, the reference reader (toml++)
// and matchers that print the error of a failed std::expected.

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "reference.hpp"
#include "toml_edit/document.hpp"

namespace corvane::toml_edit::testing {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::filesystem::path corpus_dir() {
    return TOML_EDIT_CORPUS_DIR;
}

inline std::vector<std::filesystem::path> corpus_files(const std::string& sub) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(corpus_dir() / sub)) {
        if (e.is_regular_file()) out.push_back(e.path());
    }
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
    if (v.type() == ValueType::Float) return std::to_string(*v.as_float());
    return format_value(v);
}

MATCHER(Succeeded, "succeeds") {
    if (arg.has_value()) return true;
    if constexpr (requires { arg.error().to_string(); }) {
        *result_listener << "failed: " << arg.error().to_string();
    } else {
        *result_listener << "failed: " << arg.error().message;
    }
    return false;
}

MATCHER_P(FailsWith, kind, "fails with the given kind") {
    if (!arg.has_value() && arg.error().kind == kind) return true;
    if (arg.has_value()) {
        *result_listener << "succeeded";
    } else {
        *result_listener << "failed with another kind: " << arg.error().message;
    }
    return false;
}

}  // namespace corvane::toml_edit::testing

namespace corvane::toml_edit {
inline void PrintTo(const Value& v, std::ostream* os) {
    *os << testing::describe(v);
}
}  // namespace corvane::toml_edit
