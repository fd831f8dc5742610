/*
 * Parses an event stream step by step: push() cuts bytes into lines, line() applies each field to
 * the pending event, and a blank line moves that event to m_ready for next(). Partial lines, the
 * state after a CR and a partly received byte-order mark survive between pushes, so the cuts
 * between pieces do not matter. The first error is kept and ends parsing, but events queued before
 * it can still be taken.
 */
#include "http/sse.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::http {

namespace {
constexpr std::string_view bom = "\xEF\xBB\xBF";
}

std::expected<void, SseError> SseReader::fail(std::string detail) {
    m_error = SseError(std::move(detail));
    m_line.clear();
    m_data.clear();
    return std::unexpected(*m_error);
}

std::expected<void, SseError> SseReader::push(std::string_view bytes) {
    if (m_error) return std::unexpected(*m_error);
    if (!m_bom_checked) {
        // The mark may itself arrive split over pieces.
        m_bom_prefix.append(bytes);
        // Compares only the bytes received so far: EF BB alone waits for more, while a first byte
        // "d" settles that there is no mark.
        std::size_t n = std::min(m_bom_prefix.size(), bom.size());
        if (m_bom_prefix.compare(0, n, bom.substr(0, n)) == 0 && m_bom_prefix.size() < bom.size()) return {};
        m_bom_checked = true;
        std::string held = std::move(m_bom_prefix);
        // The view points into held, which must outlive the nested push; that call skips this
        // block because m_bom_checked is now set.
        std::string_view rest = held;
        if (rest.starts_with(bom)) rest.remove_prefix(bom.size());
        return push(rest);
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c != '\n' && c != '\r') continue;
        // In "data: a\r\n" the CR has already ended the line. Taking the LF as another ending
        // would produce a blank line and dispatch the event too early.
        if (c == '\n' && m_after_cr && i == start && m_line.empty()) {
            // The LF of a CR LF whose CR ended the previous piece or line.
            m_after_cr = false;
            start = i + 1;
            continue;
        }
        // Counts what earlier pieces left in m_line as well, so a line cannot pass the limit by
        // arriving in small parts.
        if (m_line.size() + (i - start) > m_max_line)
            return fail(fmt::format("line longer than {} bytes", m_max_line));
        m_line.append(bytes.substr(start, i - start));
        std::string text = std::move(m_line);
        m_line.clear();
        if (auto r = line(text); !r) return r;
        m_after_cr = c == '\r';
        start = i + 1;
    }
    if (start < bytes.size()) {
        // Other bytes follow the CR, so a later LF is a line ending of its own.
        m_after_cr = false;
        if (m_line.size() + (bytes.size() - start) > m_max_line)
            return fail(fmt::format("line longer than {} bytes", m_max_line));
        m_line.append(bytes.substr(start));
    }
    return {};
}

std::expected<void, SseError> SseReader::finish() {
    if (m_error) return std::unexpected(*m_error);
    if (!m_bom_checked) {
        m_bom_checked = true;
        // Fewer than three bytes came in all, and they were held as a possible mark; they are now
        // parsed as ordinary text.
        std::string held = std::move(m_bom_prefix);
        if (auto r = push(held); !r) return r;
    }
    if (!m_line.empty()) {
        std::string text = std::move(m_line);
        m_line.clear();
        if (auto r = line(text); !r) return r;
    }
    // An event without its closing blank line is incomplete and dropped.
    m_data.clear();
    m_has_data = false;
    m_event_type.clear();
    return {};
}

// Checks UTF-8 on the complete line, since a character may have been split between pieces.
std::expected<void, SseError> SseReader::line(std::string_view text) {
    if (std::size_t ok = core::utf8_valid_up_to(text); ok != text.size())
        return fail(fmt::format("invalid UTF-8 at byte {} of a line", ok));
    if (text.empty()) {
        // A bare "data" line sets m_has_data with an empty value, so it yields an event with empty
        // data; a block with no data line yields none.
        if (m_has_data) {
            // Every data line added a line feed, so "a" and "b" are stored as "a\nb\n" and leave
            // as "a\nb".
            if (!m_data.empty() && m_data.back() == '\n') m_data.pop_back();
            // The id is copied, not moved, because it stays in force for later events until
            // another id line replaces it.
            m_ready.push_back(SseEvent{m_event_type.empty() ? "message" : std::move(m_event_type),
                                       std::move(m_data), m_last_id, m_retry});
        }
        m_data.clear();
        m_has_data = false;
        m_event_type.clear();
        m_retry.reset();
        return {};
    }
    if (text.front() == ':') return {};
    std::string_view field = text;
    std::string_view value;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        field = text.substr(0, colon);
        value = text.substr(colon + 1);
        // Only one space is dropped, so any further ones belong to the value.
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "data") {
        // The extra byte is the line feed added below, so many empty data lines also reach the
        // limit.
        if (m_data.size() + value.size() + 1 > m_max_event)
            return fail(fmt::format("event data longer than {} bytes", m_max_event));
        m_data.append(value);
        m_data.push_back('\n');
        m_has_data = true;
    } else if (field == "event") {
        m_event_type.assign(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) m_last_id.assign(value);
    } else if (field == "retry") {
        unsigned long long ms = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        // The whole value must be a number that fits: "12a", "-5" and an overflowing value leave
        // m_retry unchanged.
        if (ec == std::errc{} && end == value.data() + value.size() && !value.empty()) m_retry = ms;
    }
    return {};
}

std::optional<SseEvent> SseReader::next() {
    if (m_ready.empty()) return std::nullopt;
    SseEvent e = std::move(m_ready.front());
    m_ready.pop_front();
    return e;
}

}  // namespace corvane::http
