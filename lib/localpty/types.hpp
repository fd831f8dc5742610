#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace corvane::localpty {

// What to run in a local terminal; kept by the caller for restarts.
struct OpenParams {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::vector<std::pair<std::string, std::string>> env;
    std::string label;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;

    // An object (unknown keys ignored) or an array in field order, whose
    // cols and rows may be left off. "program" and "label" are required.
    static std::expected<OpenParams, std::string> read_json(const JsonInput& v);
    static constexpr std::string_view kind_name = "OpenParams";
};

}  // namespace corvane::localpty
