#pragma once

// A server-sent events reader (the WHATWG event-stream format). Bytes go in as
// they arrive, in pieces split anywhere; whole events come out. Lines end in
// CR LF, LF or CR; a leading byte-order mark is skipped; lines starting with
// ':' are comments; an event is dispatched at a blank line, and an unfinished
// event at the end of the stream is dropped, as the standard says.

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::http {

struct SseEvent {
    std::string event;  // "message" when the stream named none
    std::string data;   // the data lines joined by line feeds
    std::string id;     // the last event id in force
    std::optional<unsigned long long> retry;
};

class SseError {
public:
    explicit SseError(std::string message) : m_message(std::move(message)) {}

    const std::string& message() const noexcept { return m_message; }

private:
    std::string m_message;
};

class SseReader {
public:
    // A hostile peer cannot grow one line or one event's data past these.
    static constexpr std::size_t default_max_line = 4 * 1024 * 1024;
    static constexpr std::size_t default_max_event = 16 * 1024 * 1024;

    explicit SseReader(std::size_t max_line = default_max_line, std::size_t max_event = default_max_event)
        : m_max_line(max_line), m_max_event(max_event) {}

    // Feeds bytes; finished events queue up for `next`. After an error the
    // reader takes nothing more and keeps returning it.
    std::expected<void, SseError> push(std::string_view bytes);
    // The stream ended: a final line without its line ending still counts.
    std::expected<void, SseError> finish();

    std::optional<SseEvent> next();
    bool has_event() const { return !m_ready.empty(); }

private:
    std::expected<void, SseError> line(std::string_view text);
    std::expected<void, SseError> fail(std::string detail);

    std::size_t m_max_line;
    std::size_t m_max_event;
    std::string m_line;
    bool m_after_cr = false;
    bool m_bom_checked = false;
    std::string m_bom_prefix;
    std::optional<SseError> m_error;

    std::string m_event_type;
    std::string m_data;
    bool m_has_data = false;
    std::string m_last_id;
    std::optional<unsigned long long> m_retry;
    std::deque<SseEvent> m_ready;
};

}  // namespace corvane::http
