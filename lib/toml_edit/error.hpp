#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace corvane::toml_edit {

// Why a text is not a TOML document. Lines and columns are 1-based; the
// column counts code points from the start of the line.
struct ParseError {
    std::size_t line = 0;
    std::optional<std::size_t> column;
    std::string message;

    // "line 3, column 7: duplicate key `id`"
    std::string to_string() const;
};

enum class EditErrorKind {
    KeyExists,     // the table already has the key
    NotFound,      // no such key
    OutOfRange,    // index past the end of an array
    InvalidValue,  // text that is not UTF-8, a date or time out of range
    NotAllowed,    // the change has no TOML spelling here (a table array inside an inline table, ...)
    Stale,         // the handle names something that was removed
};

struct EditError {
    EditErrorKind kind;
    std::string message;
};

}  // namespace corvane::toml_edit
