/*
 * Assigns packets to conversations and keeps their running TCP analysis. For each packet observe
 * orders the two endpoints into one key, finds or creates the flow through the hash index, adds to
 * the counters of its direction and, for TCP, compares the segment with the remembered state of
 * both directions. The index and the TCP state refer to flows by number, not by pointer, so the
 * vectors may move as they grow. Packets must be given in capture order, because each one is
 * judged against those before it.
 */
#include "pcap/flow.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "pcap/huge_pages.hpp"

namespace corvane::pcap {

namespace {

// Signed distance between sequence numbers, correct across the 32-bit wrap while they are less
// than 2^31 apart: from 0xFFFFFFF0 to 5 it is 21, where a plain comparison would call 5 the older.
std::int32_t diff(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b);
}

// Adding one keeps flow 0 distinct from an empty slot; find subtracts it again.
std::uint64_t slot_of(std::size_t hash, std::uint32_t id) {
    return (hash >> 32 << 32) | (std::uint64_t{id} + 1);
}

}  // namespace

std::string FlowKey::render() const {
    // One non-zero port is enough to show both; without any, as in ICMP, only the addresses
    // appear.
    if (a.port != 0 || b.port != 0)
        return fmt::format("{}:{} \u2194 {}:{}", a.addr.to_string(), a.port, b.addr.to_string(), b.port);
    return fmt::format("{} \u2194 {}", a.addr.to_string(), b.addr.to_string());
}

std::string_view FlowKey::kind() const {
    switch (proto) {
        case 1:
            return "icmp";
        case 2:
            return "igmp";
        case 6:
            return "tcp";
        case 17:
            return "udp";
        case 58:
            return "icmpv6";
        case 47:
            return "gre";
        case 50:
            return "esp";
        case 51:
            return "ah";
        case 89:
            return "ospf";
        case 112:
            return "vrrp";
        case 132:
            return "sctp";
        default:
            return "ip";
    }
}

std::size_t FlowKeyHash::operator()(const FlowKey& k) const {
    // The fields packed without padding, so equal keys hash equally.
    std::uint8_t buf[1 + 2 * (17 + 2)];
    std::size_t n = 0;
    // One protocol byte and 19 bytes per endpoint fill the 39-byte buffer exactly; a new key field
    // needs a larger one.
    buf[n++] = k.proto;
    for (const Endpoint* e : {&k.a, &k.b}) {
        buf[n++] = e->addr.v6 ? 1 : 0;
        std::memcpy(buf + n, e->addr.bytes.data(), 16);
        n += 16;
        buf[n++] = static_cast<std::uint8_t>(e->port >> 8);
        buf[n++] = static_cast<std::uint8_t>(e->port);
    }
    return hash.bytes(buf, n);
}

std::optional<std::int64_t> Flow::rtt_percentile(double p) const {
    if (rtt_samples_us.empty()) return std::nullopt;
    std::vector<std::int64_t> sorted = rtt_samples_us;
    std::sort(sorted.begin(), sorted.end());
    const double at = std::round(p * static_cast<double>(sorted.size() - 1));
    // Not-a-number and negative positions select the smallest sample. Huge ones are caught before
    // the cast, which would be undefined for a value that does not fit, and end up without a
    // result like any index past the end.
    const std::size_t index = (std::isnan(at) || at < 0) ? 0
                              : at >= 1e18               ? SIZE_MAX
                                                         : static_cast<std::size_t>(at);
    if (index < sorted.size()) return sorted[index];
    return std::nullopt;
}

// Linear probing that stops at the key or at the first empty slot. The table must therefore be
// non-empty, a power of two in size and never full, or the loop would not end.
FlowTable::Slot FlowTable::find(const FlowKey& key, std::size_t hash) const {
    const std::size_t mask = m_slots.size() - 1;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint64_t slot = m_slots[at];
        if (slot == 0) return {at, std::nullopt};
        const auto id = static_cast<std::uint32_t>(slot - 1);
        // Comparing the 32-bit tag first avoids loading the flow for nearly every slot that
        // belongs to another key.
        if (static_cast<std::uint32_t>(slot >> 32) == tag && flows[id].key == key) return {at, id};
    }
}

void FlowTable::grow(std::size_t at_least) {
    // A power of two, so a hash masks to a slot.
    const std::size_t size = std::max({std::size_t{1024}, m_slots.size() * 2, std::bit_ceil(at_least)});
    std::vector<std::uint64_t> slots;
    reserve_huge(slots, size);
    slots.assign(size, 0);
    m_slots = std::move(slots);
    // Rebuilt from the flows themselves. Their keys are distinct, so each find ends at an empty
    // slot and returns where to write.
    for (const Flow& f : flows) {
        const std::size_t hash = m_hash(f.key);
        m_slots[find(f.key, hash).at] = slot_of(hash, f.id);
    }
}

void FlowTable::reserve(std::uint64_t n) {
    const auto count = static_cast<std::size_t>(std::min(n, m_max_flows));
    reserve_huge(flows, count);
    // Room for the case that every flow is TCP.
    reserve_huge(m_tcp, count);
    // Sized once rather than doubled (each doubling rehashes every flow).
    if (count * 2 > m_slots.size()) grow(count * 2);
}

// Non-TCP flows hold UINT32_MAX, which fails the bounds check. The pointer is good only until
// observe adds another TCP flow, which may move the vector.
const DirState* FlowTable::direction(const Flow& flow, int d) const {
    return flow.tcp_state < m_tcp.size() ? &m_tcp[flow.tcp_state][d] : nullptr;
}

Observed FlowTable::observe(const PacketSummary& s, std::int64_t time, std::uint32_t origlen) {
    // Packets without both addresses belong to no flow and are not counted as unattributed either.
    if (!s.src_ip || !s.dst_ip) return {};
    const Endpoint src{*s.src_ip, s.src_port.value_or(0)};
    const Endpoint dst{*s.dst_ip, s.dst_port.value_or(0)};
    // Both directions yield the same key, and d records which side sent the packet. Identical
    // endpoints count as forward.
    const bool forward = src <= dst;
    FlowKey key{s.ip_proto.value_or(0), forward ? src : dst, forward ? dst : src};
    const int d = forward ? 0 : 1;

    const std::size_t hash = m_hash(key);
    if (m_slots.empty()) grow(0);
    const Slot slot = find(key, hash);
    std::uint32_t id = 0;
    if (slot.id) {
        id = *slot.id;
    } else if (flows.size() < m_max_flows) {
        id = static_cast<std::uint32_t>(flows.size());
        Flow& flow = flows.emplace_back();
        flow.key = key;
        flow.id = id;
        flow.first_us = flow.last_us = time;
        if (key.proto == 6) {
            flow.tcp_state = static_cast<std::uint32_t>(m_tcp.size());
            m_tcp.emplace_back();
        }
        // Written before any growth, since slot.at is a position in the present table and growing
        // rearranges it.
        m_slots[slot.at] = slot_of(hash, id);
        // At most half full, so probes stay short.
        if (flows.size() * 2 > m_slots.size()) grow(0);
    } else {
        // Reached only for new conversations once the table is full; known ones are still updated.
        ++unattributed_packets;
        unattributed_bytes += origlen;
        return {};
    }

    // Taken only now, because adding a flow above may have moved the vector.
    Flow& f = flows[id];
    f.packets[d] += 1;
    f.bytes[d] += origlen;
    f.first_us = std::min(f.first_us, time);
    f.last_us = std::max(f.last_us, time);
    if (key.proto != 6) return {id, 0};

    const std::uint8_t flags = s.tcp_flags;
    const bool fin = flags & 0x01, syn = flags & 0x02, rst = flags & 0x04, ack = flags & 0x10;
    const std::uint32_t seq = s.tcp_seq;
    const std::uint32_t len = s.payload_len;
    DirState& self = m_tcp[f.tcp_state][d];
    DirState& other = m_tcp[f.tcp_state][1 - d];
    std::uint8_t events = 0;

    // The mask 0x12 covers SYN and ACK, so this is a SYN alone. It is stored as seq + 1 because a
    // SYN takes up one sequence number.
    if ((flags & 0x12) == 0x02) {
        if (!f.syn) f.syn_from = static_cast<std::uint8_t>(d);
        f.syn = true;
        // Bounded like data segments: a SYN flood on one 5-tuple must not grow
        // a list that every acknowledgment walks. The first is always kept.
        if (self.unacked.size() < Flow::max_unacked) self.unacked.emplace_back(seq + 1, time);
    } else if ((flags & 0x12) == 0x12 && !f.syn_ack) {
        f.syn_ack = true;
        // Measured from the oldest pending entry, the first SYN if it was retried. This has to run
        // before the acknowledgment handling below, which removes that entry.
        if (!other.unacked.empty())
            f.handshake_rtt_us = std::max<std::int64_t>(0, time - other.unacked.front().second);
    }

    if (rst) {
        ++f.resets;
        if (fin) f.fin = true;
        events = tcp_event::reset;
    } else {
        if (fin) f.fin = true;
        if (s.tcp_window == 0 && !fin && !syn) {
            ++f.zero_windows;
            // The first zero window starts the clock and later ones extend the stall: at 1.0 s and
            // 3.5 s it lasts 2.5 s. A single one counts but has length 0.
            if (!self.zero_window_since) self.zero_window_since = time;
            f.longest_zero_window_us = std::max(f.longest_zero_window_us, time - *self.zero_window_since);
            events = tcp_event::zero_window;
        }
    }
    if (s.tcp_window != 0) self.zero_window_since.reset();

    if (len > 0) {
        const std::uint32_t end = seq + len;
        if (self.next_seq_known) {
            // A segment that ends at or before the highest sequence seen brings nothing new. With
            // next_seq at 2000, 1000 to 1500 is a retransmission, 2000 to 2500 is in order, and
            // 2500 to 2600 leaves a gap and counts as out of order.
            if (diff(end, self.next_seq) <= 0) {
                ++f.retransmissions;
                events |= tcp_event::retransmission;
            } else {
                if (diff(seq, self.next_seq) > 0) {
                    ++f.out_of_order;
                    events |= tcp_event::out_of_order;
                }
                self.next_seq = end;
            }
        } else {
            self.next_seq = end;
        }
        self.next_seq_known = true;
        if (self.unacked.size() < Flow::max_unacked) self.unacked.emplace_back(end, time);
    }

    if (ack) {
        const std::uint32_t a = s.tcp_ack;
        // Only a bare acknowledgment repeating the previous number counts, and only after the
        // other side has sent data; last_ack starts at 0 and proves nothing before that.
        if (len == 0 && !fin && !syn && !rst && a == self.last_ack && other.next_seq_known) {
            ++f.dup_acks;
            events |= tcp_event::duplicate_ack;
        }
        self.last_ack = a;
        std::optional<std::int64_t> sent;
        // Compacts in place, keeping what is not yet acknowledged. With ends 1500, 2000 and 2500
        // pending, an acknowledgment of 2000 drops the first two and takes one sample, from the
        // send time of the later.
        auto keep = other.unacked.begin();
        for (auto it = other.unacked.begin(); it != other.unacked.end(); ++it) {
            if (diff(a, it->first) >= 0)
                sent = it->second;
            else
                *keep++ = *it;
        }
        if (sent) {
            other.unacked.erase(keep, other.unacked.end());
            // Past the limit samples are dropped, but the acknowledged entries have already been
            // removed, so the pending list keeps moving.
            if (f.rtt_samples_us.size() < Flow::max_rtt_samples)
                f.rtt_samples_us.push_back(std::max<std::int64_t>(0, time - *sent));
        }
    }
    return {id, events};
}

}  // namespace corvane::pcap
