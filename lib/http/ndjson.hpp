#pragma once

// Newline-delimited JSON framing: bytes in, pieces split anywhere; lines out.
// A line ends at LF; one CR before it is dropped; a last line without its LF
// still counts when the stream ends. Lines are split on bytes, so a character
// split across pieces comes out whole; blank lines (ASCII white space only)
// are skipped; a line that is not UTF-8 is reported, not passed on.

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::http {

class NdjsonError {
public:
    enum class Kind { invalid_utf8, too_long };

    NdjsonError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}

    Kind kind() const noexcept { return m_kind; }
    const std::string& message() const noexcept { return m_message; }

private:
    Kind m_kind;
    std::string m_message;
};

class NdjsonReader {
public:
    // A hostile peer that never sends a line feed cannot grow the buffer
    // past this.
    static constexpr std::size_t default_max_line = 16 * 1024 * 1024;

    explicit NdjsonReader(std::size_t max_line = default_max_line) : m_max_line(max_line) {}

    void push(std::string_view bytes);
    void finish();

    // The next line or line error, in stream order.
    std::optional<std::expected<std::string, NdjsonError>> next();

private:
    void emit(std::string line);

    std::size_t m_max_line;
    std::string m_buffer;
    bool m_failed = false;
    std::deque<std::expected<std::string, NdjsonError>> m_ready;
};

}  // namespace corvane::http
