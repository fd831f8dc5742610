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
    // The arrays kept as text (see below), each checked as JSON and within the
    // depth limit, from its '[' to its ']'.
    std::vector<std::string> array_texts;
};

// Builds the value directly from the parser's events: a parse callback would
// cost time quadratic in the length of an array of objects.
//
// With `arrays_as_text_in`, the arrays that are members of the object the root
// object holds under that name (a request's "args") are checked but not built:
// each stands in the value as an empty binary whose subtype is its index in
// `array_texts`. JSON text never reads as binary. Only where the fast reader
// takes the whole text; text it passes to the library's parser is built whole.
CheckedJson parse_json_checked(std::string_view text,
                               std::size_t max_depth = std::numeric_limits<std::size_t>::max(),
                               std::string_view arrays_as_text_in = {});

// A JSON string token into `text`, `at` on its opening quote and left past its
// closing one; false for a token JSON refuses (`text` then partly written).
bool read_json_string(const char*& at, const char* end, std::string& text);

// The elements of an array text that parse_json_checked took, in order, each
// without the space around it.
std::vector<std::string_view> json_array_elements(std::string_view array_text);

// One segment of a JSON pointer, "~" and "/" escaped.
std::string json_pointer_segment(std::string_view key);

}  // namespace corvane::core
