/*
 * Cuts a byte stream into lines and queues each one, or the error that took its place, until
 * next() collects it. push() holds an unfinished line in m_buffer across calls, and finish()
 * releases the last one. A line with bad UTF-8 costs only itself, whereas an over-long line ends
 * the reading for good.
 */
#include "http/ndjson.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::http {

namespace {
bool blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
    return true;
}
}  // namespace

// The CR goes first, so the error's byte offset and the blank test both apply to the line without
// its ending.
void NdjsonReader::emit(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (blank(line)) return;
    if (std::size_t ok = core::utf8_valid_up_to(line); ok != line.size()) {
        m_ready.push_back(std::unexpected(NdjsonError{
            NdjsonError::Kind::invalid_utf8, fmt::format("invalid UTF-8 at byte {} of a line", ok)}));
        return;
    }
    m_ready.push_back(std::move(line));
}

void NdjsonReader::push(std::string_view bytes) {
    if (m_failed) return;
    while (!bytes.empty()) {
        auto lf = bytes.find('\n');
        std::string_view piece = lf == std::string_view::npos ? bytes : bytes.substr(0, lf);
        // Checked before appending, so the buffer never exceeds the limit; a CR before the LF
        // counts towards it.
        if (m_buffer.size() + piece.size() > m_max_line) {
            m_failed = true;
            m_buffer.clear();
            // Queued behind the lines already finished, which next() still hands out first.
            m_ready.push_back(std::unexpected(NdjsonError{
                NdjsonError::Kind::too_long, fmt::format("line longer than {} bytes", m_max_line)}));
            return;
        }
        m_buffer.append(piece);
        if (lf == std::string_view::npos) return;
        emit(std::exchange(m_buffer, {}));
        bytes.remove_prefix(lf + 1);
    }
}

void NdjsonReader::finish() {
    if (m_failed) return;
    if (!m_buffer.empty()) emit(std::exchange(m_buffer, {}));
}

std::optional<std::expected<std::string, NdjsonError>> NdjsonReader::next() {
    if (m_ready.empty()) return std::nullopt;
    auto r = std::move(m_ready.front());
    m_ready.pop_front();
    return r;
}

}  // namespace corvane::http
