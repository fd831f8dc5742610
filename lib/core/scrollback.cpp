/*
 * Keeps the newest output in a circular array described by m_head, m_size and m_lines. A push
 * counts the chunk's newlines, grows the array if the limit allows, frees room for the byte limit,
 * copies the bytes in and applies the line limit last. The private helpers take no lock themselves
 * and rely on push holding m_mutex. Held bytes may run past the array's end and go on at index 0,
 * so copies and scans work on two spans.
 */
#include "core/scrollback.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::core {

namespace {

std::size_t count_newlines(const char* data, std::size_t n) {
    return static_cast<std::size_t>(std::count(data, data + n, '\n'));
}

}  // namespace

// Unrolls the held bytes to the start of the new array, so m_head becomes 0. Doubling keeps small
// pushes from reallocating each time: with 256 bytes allocated and 300 needed, the new size is
// 512, unless m_max_bytes is lower.
void ScrollbackRing::grow_for(std::size_t needed) {
    const std::size_t capacity =
        std::min(m_max_bytes, std::max({needed, m_buffer.size() * 2, std::size_t{256}}));
    std::vector<char> fresh(capacity);
    const std::size_t first = std::min(m_size, m_buffer.size() - m_head);
    if (m_size > 0) {
        std::memcpy(fresh.data(), m_buffer.data() + m_head, first);
        std::memcpy(fresh.data() + first, m_buffer.data(), m_size - first);
    }
    m_buffer.swap(fresh);
    m_head = 0;
}

void ScrollbackRing::drop_front(std::size_t n) {
    const std::size_t cap = m_buffer.size();
    const std::size_t first = std::min(n, cap - m_head);
    // The newlines must be counted before m_head moves, while the dropped span can still be
    // located.
    m_lines -= count_newlines(m_buffer.data() + m_head, first) + count_newlines(m_buffer.data(), n - first);
    m_head = (m_head + n) % cap;
    m_size -= n;
    if (m_size == 0) m_head = 0;
}

// Needs k between 1 and m_lines. For k = 2 in `a\nbc\nd` the newlines sit at offsets 1 and 4, so n
// is 5 and `d` remains.
void ScrollbackRing::drop_lines(std::size_t k) {
    const std::size_t cap = m_buffer.size();
    const std::size_t first = std::min(m_size, cap - m_head);
    // Offset from the oldest byte of the k-th newline.
    std::size_t found = 0;
    std::size_t offset = 0;
    auto scan = [&](const char* begin, std::size_t len, std::size_t base) {
        const char* p = begin;
        const char* end = begin + len;
        while (found < k && p < end) {
            const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (!hit) return;
            p = static_cast<const char*>(hit) + 1;
            ++found;
            offset = base + static_cast<std::size_t>(p - begin) - 1;
        }
    };
    scan(m_buffer.data() + m_head, first, 0);
    if (found < k) scan(m_buffer.data(), m_size - first, first);
    const std::size_t n = offset + 1;
    m_head = (m_head + n) % cap;
    m_size -= n;
    m_lines -= k;
    if (m_size == 0) m_head = 0;
}

void ScrollbackRing::push(std::string_view chunk) {
    if (chunk.empty()) return;
    // Only the last max_bytes bytes of a chunk can survive.
    const std::string_view tail =
        chunk.size() > m_max_bytes ? chunk.substr(chunk.size() - m_max_bytes) : chunk;
    const std::size_t tail_lines = count_newlines(tail.data(), tail.size());

    std::lock_guard lock(m_mutex);
    if (tail.empty()) return;  // max_bytes is 0: nothing is ever held
    const std::size_t needed = m_size + tail.size();
    if (needed > m_buffer.size() && m_buffer.size() < m_max_bytes) grow_for(needed);
    // A tail as large as the limit replaces everything held, so the old newlines need no counting.
    if (tail.size() == m_max_bytes) {
        m_head = 0;
        m_size = 0;
        m_lines = 0;
    } else if (needed > m_max_bytes) {
        // With a limit of 8, 6 bytes held and 5 arriving, the oldest 3 go.
        drop_front(needed - m_max_bytes);
    }
    const std::size_t cap = m_buffer.size();
    const std::size_t at = (m_head + m_size) % cap;
    const std::size_t first = std::min(tail.size(), cap - at);
    std::memcpy(m_buffer.data() + at, tail.data(), first);
    std::memcpy(m_buffer.data(), tail.data() + first, tail.size() - first);
    m_size += tail.size();
    m_lines += tail_lines;
    if (m_lines > m_max_lines) drop_lines(m_lines - m_max_lines);
}

std::string ScrollbackRing::snapshot() const {
    std::lock_guard lock(m_mutex);
    std::string out(m_size, '\0');
    if (m_size == 0) return out;
    const std::size_t first = std::min(m_size, m_buffer.size() - m_head);
    std::memcpy(out.data(), m_buffer.data() + m_head, first);
    std::memcpy(out.data() + first, m_buffer.data(), m_size - first);
    return out;
}

void ScrollbackRing::clear() {
    std::lock_guard lock(m_mutex);
    // Swapping with an empty vector gives the allocation back; the vector's own clear() would keep
    // it.
    std::vector<char>().swap(m_buffer);
    m_head = 0;
    m_size = 0;
    m_lines = 0;
}

std::size_t ScrollbackRing::len_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_size;
}

std::optional<std::size_t> ScrollbackRing::try_len_bytes() const {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return m_size;
}

std::size_t ScrollbackRing::line_count() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

}  // namespace corvane::core
