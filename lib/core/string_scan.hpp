#pragma once

// Where a run of plain string bytes ends, eight bytes at a time: the readers
// and writers of JSON and TOML strings pass over megabytes of text between
// quotes and escapes, and a byte-at-a-time loop was most of their cost.

#include <bit>
#include <cstdint>
#include <cstring>

namespace corvane::core {

namespace detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte below `n` (at most 0x80) is set. Only a byte
// below `n` borrows from the next, so the lowest byte marked is exact; bytes
// above it may be marked falsely, and are never looked at.
constexpr std::uint64_t bytes_below(std::uint64_t word, unsigned char n) noexcept {
    return (word - kOnes * n) & ~word & kHighs;
}

constexpr std::uint64_t bytes_equal(std::uint64_t word, unsigned char c) noexcept {
    return bytes_below(word ^ (kOnes * c), 1);
}

}  // namespace detail

// The first byte in [at, end) that is `stop`, a backslash or a control byte
// (below 0x20), or with `stop_above_ascii` a byte of 0x80 or more; `end` when
// there is none. `stop` is a byte of ASCII.
inline const char* plain_string_run_end(const char* at, const char* end, char stop,
                                        bool stop_above_ascii) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        const auto quote = static_cast<unsigned char>(stop);
        const std::uint64_t high = stop_above_ascii ? detail::kHighs : 0;
        while (end - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            const std::uint64_t marked = detail::bytes_equal(word, quote) | detail::bytes_equal(word, '\\') |
                                         detail::bytes_below(word, 0x20) | (word & high);
            if (marked != 0) return at + std::countr_zero(marked) / 8;
            at += 8;
        }
    }
    for (; at < end; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        if (c == static_cast<unsigned char>(stop) || c == '\\' || c < 0x20 || (stop_above_ascii && c >= 0x80))
            return at;
    }
    return end;
}

}  // namespace corvane::core
