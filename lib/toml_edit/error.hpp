#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace corvane::toml_edit {

// Why a text is not a TOML document. Lines and columns are 1-based; the
// column counts code points from the start of the line.
class ParseError {
public:
    ParseError(std::size_t line, std::optional<std::size_t> column, std::string detail)
        : m_line(line), m_column(column), m_detail(std::move(detail)) {}

    std::size_t line() const noexcept { return m_line; }
    const std::optional<std::size_t>& column() const noexcept { return m_column; }
    // What is wrong, without the position: "duplicate key `id`".
    const std::string& detail() const noexcept { return m_detail; }
    // "line 3, column 7: duplicate key `id`"
    std::string message() const;

private:
    std::size_t m_line;
    std::optional<std::size_t> m_column;
    std::string m_detail;
};

enum class EditErrorKind {
    key_exists,     // the table already has the key
    not_found,      // no such key
    out_of_range,   // index past the end of an array
    invalid_value,  // text that is not UTF-8, a date or time out of range
    not_allowed,    // the change has no TOML spelling here (a table array inside an inline table, ...)
    stale,          // the handle names something that was removed
};

class EditError {
public:
    EditError(EditErrorKind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    EditErrorKind kind() const noexcept { return m_kind; }
    const std::string& message() const noexcept { return m_message; }

private:
    EditErrorKind m_kind;
    std::string m_message;
};

}  // namespace corvane::toml_edit
