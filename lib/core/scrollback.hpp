#pragma once

// The recent output of one session as raw bytes, bounded by a number of lines
// (newline bytes) and a number of bytes; the oldest bytes go first. Shared by
// the session that fills it and every reader of it; all operations may be
// called from any thread.
//
// After every operation the buffer holds at most max_bytes bytes and at most
// max_lines newlines, and line_count() equals its newline count. Trimming for
// the byte limit may leave a partial first line; trimming for the line limit
// removes whole lines, so the buffer then starts at a line's beginning.
//
// Trimming removes whole spans at once (the result is that of removing the
// oldest byte until both limits hold); the buffer is a circular array that
// grows up to max_bytes and is never copied to drop bytes.
//
// Every operation leaves the ring intact when an allocation fails (the state
// is changed only after it), so there is no "poisoned" state.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

class ScrollbackRing {
public:
    // The sessions' limits: 32768 lines, 4 MiB.
    static constexpr std::size_t session_max_lines = 32768;
    static constexpr std::size_t session_max_bytes = 4194304;

    ScrollbackRing(std::size_t max_lines, std::size_t max_bytes)
        : m_max_lines(max_lines), m_max_bytes(max_bytes) {}
    ScrollbackRing(const ScrollbackRing&) = delete;
    ScrollbackRing& operator=(const ScrollbackRing&) = delete;

    // An empty chunk returns at once without taking the lock.
    void push(std::string_view chunk);
    void push(std::span<const std::uint8_t> chunk) {
        push(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    }

    // A copy of everything held, oldest byte first.
    std::string snapshot() const;
    void clear();

    std::size_t len_bytes() const;
    // Nothing while another thread holds the lock; never waits.
    std::optional<std::size_t> try_len_bytes() const;
    std::size_t line_count() const;

    std::size_t max_lines() const noexcept { return m_max_lines; }
    std::size_t max_bytes() const noexcept { return m_max_bytes; }

private:
    friend struct ScrollbackRingTestAccess;

    // Drops the oldest n bytes (n <= m_size) and their newlines.
    void drop_front(std::size_t n);
    // Drops through the k-th newline from the front.
    void drop_lines(std::size_t k);
    void grow_for(std::size_t needed);

    const std::size_t m_max_lines;
    const std::size_t m_max_bytes;

    mutable std::mutex m_mutex;
    std::vector<char> m_buffer;  // capacity grows up to max_bytes
    std::size_t m_head = 0;      // index of the oldest byte
    std::size_t m_size = 0;
    std::size_t m_lines = 0;
};

}  // namespace corvane::core
