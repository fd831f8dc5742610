#pragma once

// What the capture pane and the agent read of one open capture: the packets
// a filter selects, pages of packet rows, one packet's dissection, and the
// rows of conversations and findings. The functions that read the capture
// file block: run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/pcap/registry.hpp"
#include "core/json.hpp"
#include "pcap/dissect.hpp"

namespace corvane::app::pcap {

inline constexpr std::uint32_t max_page_rows = 500;

struct PacketRow {
    std::uint64_t number = 0;
    std::int64_t ts_us = 0;
    std::string time;
    std::string src;
    std::string dst;
    std::string protocol;
    std::uint32_t length = 0;
    std::string info;
    std::uint8_t analysis = 0;

    Json to_json() const;
};

struct RowPage {
    std::vector<PacketRow> rows;
    std::uint64_t total_matched = 0;
    std::uint32_t offset = 0;

    Json to_json() const;
};

// Positions (0-based) in ascending order; without a filter, every packet.
std::expected<std::vector<std::uint64_t>, std::string> matching_indices(
    const OpenCapture& capture, const std::optional<std::string>& filter);
std::expected<RowPage, std::string> rows_page(const OpenCapture& capture,
                                              const std::optional<std::string>& filter, std::uint32_t offset,
                                              std::uint32_t limit);
std::expected<corvane::pcap::Dissection, std::string> dissect_one(const OpenCapture& capture,
                                                                  std::uint64_t number);
// The packet's captured bytes.
std::expected<std::vector<std::uint8_t>, std::string> packet_bytes(const OpenCapture& capture,
                                                                   std::uint64_t number);

Json flow_row(const corvane::pcap::Flow& flow);
Json finding_row(const corvane::pcap::Finding& finding);
Json detail_layers(const corvane::pcap::Dissection& dissection);
Json protocol_tree(const corvane::pcap::CaptureIndex& index);
Json conversations(const corvane::pcap::CaptureIndex& index, std::string_view by, std::uint32_t limit);

// Null when the expression is empty or compiles; otherwise the error, its
// position counted in the text as given.
std::optional<std::string> validate_filter(std::string_view expr);
Json filter_field_rows();

}  // namespace corvane::app::pcap
