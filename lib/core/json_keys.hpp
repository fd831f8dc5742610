#pragma once

// A JSON parse that also names the members a text gives twice within one
// object, and stops at a nesting depth. The parsed value keeps only the last of
// a repeated member, so readers that must refuse one parse through here.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace corvane::core {

struct CheckedJson {
    // Discarded when the text is not JSON or nests too deep.
    JsonInput value = JsonInput(JsonInput::value_t::discarded);
    // Where each repeated member sits, as JSON pointers ("/args/request/snaplen"),
    // in the order they were met.
    std::vector<std::string> repeated;
    // The name of the first repeated member.
    std::optional<std::string> first_repeated;
    bool too_deep = false;
    // The parser's text when the input is not JSON.
    std::string error;
};

// Builds the value directly from the parser's events: a parse callback would
// cost time quadratic in the length of an array of objects.
CheckedJson parse_json_checked(std::string_view text,
                               std::size_t max_depth = std::numeric_limits<std::size_t>::max());

// One segment of a JSON pointer, "~" and "/" escaped.
std::string json_pointer_segment(std::string_view key);

}  // namespace corvane::core
