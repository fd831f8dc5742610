#pragma once

// The digest of one capture: a bounded plain-text page, built from the index,
// its conversation table and the findings, for the agent and the overview.
// Beside it the text formatters every capture view shares.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pcap/findings.hpp"
#include "pcap/index.hpp"

namespace corvane::pcap {

struct DigestLimits {
    std::size_t talkers = 8;
    std::size_t conversations = 10;
    std::size_t findings = 12;
    std::size_t max_bytes = 12'288;
};

// Decimal units: "999 B", "1.00 KB", "1000.00 KB", "1.00 MB", "1.00 GB".
std::string bytes_human(std::uint64_t n);
// "HH:MM:SS.mmm"; hours are not wrapped, a negative duration counts as 0.
std::string duration_human(std::int64_t us);
// UTC "YYYY-MM-DD HH:MM:SS.mmm", proleptic Gregorian.
std::string ts_human(std::int64_t us);
// Digits grouped by "," in threes.
std::string thousands(std::uint64_t n);

// "{:.1}ms" of the median round-trip sample, else of the handshake; "-" with neither.
std::string rtt_text(const Flow& flow);

// Cut to at most `max_bytes` on a character boundary, with the marker, when longer.
std::string render(const CaptureIndex& index, std::span<const Finding> findings, const DigestLimits& limits);

}  // namespace corvane::pcap
