#pragma once

// Cleaning of every text that reaches the user or the agent from a packet, a
// capture file or a capture tool: control, invisible and bidirectional
// formatting characters become ".", and long texts are cut.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::pcap {

// Every character of the replaced set turned into one ".". ByteSpan that are not
// UTF-8 are first replaced by U+FFFD.
std::string strip_controls(std::string_view text);

// At most n characters (scalar values), with "…" appended when cut.
std::string clamp(std::string_view text, std::size_t n);

// clamp(strip_controls(text), 256): short field values and names.
std::string field(std::string_view text);

// clamp(strip_controls(text), 1024): long values, info lines, tool output.
std::string long_field(std::string_view text);

}  // namespace corvane::pcap
