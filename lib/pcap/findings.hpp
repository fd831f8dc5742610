#pragma once

// Fixed-rule diagnostics of one capture, read from its index and conversation
// table alone: each names the fault with its numbers and, where packets show
// it, a display filter that selects them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pcap/index.hpp"

namespace corvane::pcap {

struct Finding {
    std::string_view rule;
    // 0 info, 1 low, 2 medium, 3 high.
    std::uint8_t severity = 0;
    std::string message;
    std::optional<std::string> filter;
};

// "info", "low", "med" or "high".
std::string_view severity_label(std::uint8_t severity);

// A SYN without a SYN-ACK that drew a reset, or that drew nothing at all from
// the side it was sent to.
bool refused_attempt(const Flow& flow);
bool unanswered_attempt(const Flow& flow);

// Every rule in its order, then sorted by severity (highest first) and rule id;
// equal keys keep the order their rule gave them.
std::vector<Finding> evaluate(const CaptureIndex& index);

}  // namespace corvane::pcap
