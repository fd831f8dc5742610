/*
 * Builds the refusal texts the argument readers return, pairing describe_json's wording for the
 * value with what was expected in its place.
 */
#include "app/ipc/json_reader.hpp"

#include <fmt/format.h>

namespace corvane::app {

std::string invalid_type(const JsonInput& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

std::string invalid_value(const JsonInput& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json(value), expected);
}

}  // namespace corvane::app
