#include "toml_edit/error.hpp"

#include <fmt/format.h>

namespace corvane::toml_edit {

std::string ParseError::to_string() const {
    if (column) return fmt::format("line {}, column {}: {}", line, *column, message);
    return fmt::format("line {}: {}", line, message);
}

}  // namespace corvane::toml_edit
