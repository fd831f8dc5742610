#pragma once

// The conversation table: packets grouped by normalised 5-tuple, with per
// direction counters and, for TCP, handshake, resets, retransmissions,
// duplicate acknowledgments, out-of-order segments, zero-window stalls and
// round-trip samples. Every list a flow keeps is bounded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pcap/dissect.hpp"
#include "pcap/ip.hpp"

namespace corvane::pcap {

struct Endpoint {
    IpAddr addr;
    std::uint16_t port = 0;
    auto operator<=>(const Endpoint&) const = default;
    bool operator==(const Endpoint&) const = default;
};

struct FlowKey {
    std::uint8_t proto = 0;
    Endpoint a;  // the lower endpoint
    Endpoint b;
    bool operator==(const FlowKey&) const = default;

    std::string render() const;
    // "tcp", "udp", "icmp", ... or "ip".
    std::string_view kind() const;
};

// TCP event bits stored in each packet's record.
namespace tcp_event {
inline constexpr std::uint8_t retransmission = 0x01;
inline constexpr std::uint8_t duplicate_ack = 0x02;
inline constexpr std::uint8_t out_of_order = 0x04;
inline constexpr std::uint8_t zero_window = 0x08;
inline constexpr std::uint8_t reset = 0x10;
}  // namespace tcp_event

struct DirState {
    std::vector<std::pair<std::uint32_t, std::int64_t>> unacked;  // (end sequence, send time), oldest first
    std::uint32_t next_seq = 0;
    bool next_seq_known = false;
    std::uint32_t last_ack = 0;
    std::optional<std::int64_t> zero_window_since;
};

struct Flow {
    static constexpr std::size_t max_unacked = 64;
    static constexpr std::size_t max_rtt_samples = 256;

    FlowKey key;
    std::uint32_t id = 0;
    std::uint64_t packets[2] = {0, 0};
    std::uint64_t bytes[2] = {0, 0};
    std::int64_t first_us = 0;
    std::int64_t last_us = 0;
    bool syn = false;
    bool syn_ack = false;
    bool fin = false;
    std::optional<std::int64_t> handshake_rtt_us;
    std::uint32_t resets = 0;
    std::uint32_t retransmissions = 0;
    std::uint32_t dup_acks = 0;
    std::uint32_t out_of_order = 0;
    std::uint32_t zero_windows = 0;
    std::int64_t longest_zero_window_us = 0;
    std::vector<std::int64_t> rtt_samples_us;
    DirState dir[2];

    std::int64_t duration_us() const { return last_us > first_us ? last_us - first_us : 0; }
    std::optional<std::int64_t> rtt_percentile(double p) const;
};

struct FlowKeyHash {
    SeededHash hash;
    std::size_t operator()(const FlowKey& k) const;
};

struct Observed {
    std::optional<std::uint32_t> flow;
    std::uint8_t events = 0;
};

class FlowTable {
public:
    explicit FlowTable(std::uint64_t max_flows) : m_max_flows(max_flows) {}

    Observed observe(const PacketSummary& summary, std::int64_t time_us, std::uint32_t origlen);

    std::vector<Flow> flows;
    std::uint64_t unattributed_packets = 0;
    std::uint64_t unattributed_bytes = 0;

private:
    std::uint64_t m_max_flows;
    std::unordered_map<FlowKey, std::uint32_t, FlowKeyHash> m_by_key;
};

}  // namespace corvane::pcap
