#pragma once

// The conversation table: packets grouped by normalised 5-tuple, with per
// direction counters and, for TCP, handshake, resets, retransmissions,
// duplicate acknowledgments, out-of-order segments, zero-window stalls and
// round-trip samples. Every list a flow keeps is bounded.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
    // Which side sent the first SYN (0: the lower endpoint), so that "nothing
    // came back" asks the side it was sent to.
    std::uint8_t syn_from = 0;
    bool fin = false;
    // Where the table keeps the flow's sequence state while it reads (TCP only):
    // most conversations are not TCP, and none needs the state once read.
    std::uint32_t tcp_state = UINT32_MAX;
    std::optional<std::int64_t> handshake_rtt_us;
    std::uint32_t resets = 0;
    std::uint32_t retransmissions = 0;
    std::uint32_t dup_acks = 0;
    std::uint32_t out_of_order = 0;
    std::uint32_t zero_windows = 0;
    std::int64_t longest_zero_window_us = 0;
    std::vector<std::int64_t> rtt_samples_us;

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

    // Room for that many flows (at most the table's bound) without moving any.
    void reserve(std::uint64_t flows);

    Observed observe(const PacketSummary& summary, std::int64_t time_us, std::uint32_t origlen);

    // One direction's sequence state of a TCP flow of this table (0: from the
    // lower endpoint); null for other flows.
    const DirState* direction(const Flow& flow, int d) const;

    std::vector<Flow> flows;
    std::uint64_t unattributed_packets = 0;
    std::uint64_t unattributed_bytes = 0;

private:
    // The flow of that key, or where to put it: an open-addressing index over
    // `flows`, each slot the key's hash in the high half and the id plus one in
    // the low half (0 is empty). Eight bytes a slot keep the probe in cache,
    // and the key is compared in the flow it then updates anyway.
    struct Slot {
        std::size_t at;
        std::optional<std::uint32_t> id;
    };
    Slot find(const FlowKey& key, std::size_t hash) const;
    void grow(std::size_t at_least);

    std::uint64_t m_max_flows;
    FlowKeyHash m_hash;
    std::vector<std::uint64_t> m_slots;
    std::vector<std::array<DirState, 2>> m_tcp;
};

}  // namespace corvane::pcap
