/*
 * Formats a parse error as one line of text, leaving out the column when none was recorded.
 */
#include "toml_edit/error.hpp"

#include <fmt/format.h>

namespace corvane::toml_edit {

std::string ParseError::message() const {
    if (m_column) return fmt::format("line {}, column {}: {}", m_line, *m_column, m_detail);
    return fmt::format("line {}: {}", m_line, m_detail);
}

}  // namespace corvane::toml_edit
