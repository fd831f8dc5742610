/*
 * Names a JSON value for a message by its type, adding the content for booleans and numbers only.
 */
#include "core/json.hpp"

#include <fmt/format.h>

namespace corvane {

std::string describe_json(const JsonInput& value) {
    switch (value.type()) {
        case JsonInput::value_t::null:
            return "null";
        case JsonInput::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        // The parser stores 5 as unsigned and -5 as signed; both are worded as an integer so that
        // the difference does not show.
        case JsonInput::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case JsonInput::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case JsonInput::value_t::number_float:
            return fmt::format("floating point `{}`", value.get<double>());
        case JsonInput::value_t::string:
            return "string";
        case JsonInput::value_t::array:
            return "sequence";
        case JsonInput::value_t::object:
            return "map";
        case JsonInput::value_t::binary:
            return "byte array";
        case JsonInput::value_t::discarded:
            break;
    }
    // Reached by a discarded value, which is what a failed parse leaves.
    return "value";
}

}  // namespace corvane
