#pragma once

// JSON text written straight from typed values, for replies too large to build
// as a tree first. The text is byte for byte what dumping the same value as
// Json writes compactly with UTF-8 kept as is and invalid UTF-8 replaced by
// U+FFFD (`dump(-1, ' ', false, error_handler_t::replace)`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvane::core {

// Appends `s` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view s);

void append_json_unsigned(std::string& out, std::uint64_t n);

// A record field's value: text, an unsigned number or a boolean; an empty
// optional as null.
template <class T>
void append_json_value(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>)
        out += value ? "true" : "false";
    else if constexpr (std::is_unsigned_v<T>)
        append_json_unsigned(out, value);
    else
        append_json_string(out, std::string_view(value));
}

template <class T>
void append_json_value(std::string& out, const std::optional<T>& value) {
    if (value)
        append_json_value(out, *value);
    else
        out += "null";
}

}  // namespace corvane::core
