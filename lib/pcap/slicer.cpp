/*
 * Walks a packet from the outside in and records in one Sliced where each header and payload lies,
 * as views into the caller's bytes. slice_ethernet hands the EtherType to slice_ethertype, which
 * peels VLAN tags and goes on to slice_ip; the IPv4 and IPv6 paths clip the payload and end in
 * slice_transport unless the packet is a fragment or was stopped. The steps set fields but clear
 * none, so a caller passes a fresh Sliced, and the views last only as long as the packet's bytes.
 */
#include "pcap/slicer.hpp"

#include <algorithm>

#include "pcap/dissect.hpp"

namespace corvane::pcap {

namespace {

using ByteSpan = Sliced::ByteSpan;

// Reads ip_proto and net_payload, so both must be set before the call. A header too short to use
// leaves transport at none and sets stopped; an unlisted protocol leaves it at none without
// stopped.
void slice_transport(Sliced& out) {
    const ByteSpan p = out.net_payload;
    switch (out.ip_proto) {
        case 1:
        case 58:
            // Type, code and checksum make the message recognisable; a shorter
            // header than the usual eight bytes is still shown, as cut.
            if (p.size() < 4) {
                out.stopped = true;
                return;
            }
            out.transport = out.ip_proto == 1 ? Sliced::Transport::icmp : Sliced::Transport::icmpv6;
            out.segment = p;
            if (p.size() < 8) out.stopped = true;
            return;
        case 2:
            if (p.size() < 8) {
                out.stopped = true;
                return;
            }
            out.transport = Sliced::Transport::igmp;
            out.segment = p;
            return;
        case 17: {
            if (p.size() < 8) {
                out.stopped = true;
                return;
            }
            out.transport = Sliced::Transport::udp;
            out.segment = p;
            const std::size_t declared = be16(p, 4);
            if (declared < 8) {
                // A length below the header's own: no payload can be trusted.
                out.udp_length = 8;
                out.stopped = true;
            } else {
                // Takes the smaller of declared and captured: a length of 100 with 60 bytes
                // captured gives 60. segment is not clipped by it and still runs to the end of the
                // IP payload.
                out.udp_length = std::min(declared, p.size());
            }
            return;
        }
        case 6: {
            if (p.size() < 20) {
                out.stopped = true;
                return;
            }
            const std::size_t header = static_cast<std::size_t>(p[12] >> 4) * 4;
            if (header < 20 || header > p.size()) {
                out.stopped = true;
                return;
            }
            out.transport = Sliced::Transport::tcp;
            out.segment = p;
            out.tcp_header_len = header;
            return;
        }
        default:
            return;
    }
}

bool is_ipv6_extension(std::uint8_t next) {
    switch (next) {
        case 0:
        case 43:
        case 44:
        case 51:
        case 60:
        case 135:
        case 139:
        case 140:
        case 253:
        case 254:
            return true;
        default:
            return false;
    }
}

// slice_ip has checked that ihl is at least 20 and within p; first(ihl) and the fixed offsets rely
// on that.
void slice_ipv4(ByteSpan p, Sliced& out) {
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    out.net = Sliced::Net::ipv4;
    out.net_header = p.first(ihl);
    out.ip_proto = p[9];
    const std::size_t total = be16(p, 2);
    std::size_t end = p.size();
    if (total == 0) {
        // Segmentation offload leaves the length 0 in captures taken on the sending host.
    } else if (total < ihl) {
        // A total length shorter than the header: nothing after it is trusted.
        out.stopped = true;
        end = ihl;
    } else {
        // Drops link padding: a 46-byte Ethernet payload with total length 40 and a 20-byte header
        // leaves 20 bytes of payload.
        end = std::min(end, total);
    }
    out.net_payload = p.subspan(ihl, end - ihl);
    const std::uint16_t flags_offset = be16(p, 6);
    // The more-fragments flag or a non-zero offset. Even a first fragment skips the transport,
    // since its data is incomplete.
    out.fragment = (flags_offset & 0x2000) != 0 || (flags_offset & 0x1FFF) != 0;
    if (!out.stopped && !out.fragment) slice_transport(out);
}

void slice_ipv6(ByteSpan p, Sliced& out) {
    out.net = Sliced::Net::ipv6;
    out.net_header = p.first(40);
    const std::size_t declared = be16(p, 4);
    // A zero payload length belongs to a jumbogram: the captured bytes decide.
    const std::size_t len = declared == 0 ? p.size() - 40 : std::min(declared, p.size() - 40);
    ByteSpan rest = p.subspan(40, len);
    std::uint8_t next = p[6];
    // Each pass takes at least 8 bytes off rest, so the walk ends however the headers are chained.
    // When one is cut off, ip_proto keeps that extension's number and net_payload starts at it.
    while (is_ipv6_extension(next)) {
        if (rest.size() < 8) {
            out.ip_proto = next;
            out.net_payload = rest;
            out.stopped = true;
            return;
        }
        std::size_t size = 0;
        if (next == 44) {
            size = 8;
            const std::uint16_t offset_flags = be16(rest, 2);
            // Offset 0 with no more fragments is a whole packet behind a fragment header, so its
            // transport is still sliced.
            if ((offset_flags & 0xFFF8) != 0 || (offset_flags & 1) != 0) out.fragment = true;
        } else if (next == 51) {
            // The authentication header counts 4-byte words less two: 4 gives 24 bytes. The branch
            // below counts 8-byte units less one: 0 gives 8.
            size = (static_cast<std::size_t>(rest[1]) + 2) * 4;
        } else {
            size = (static_cast<std::size_t>(rest[1]) + 1) * 8;
        }
        if (size > rest.size()) {
            out.ip_proto = next;
            out.net_payload = rest;
            out.stopped = true;
            return;
        }
        next = rest[0];
        rest = rest.subspan(size);
    }
    out.ip_proto = next;
    out.net_payload = rest;
    if (!out.fragment) slice_transport(out);
}

}  // namespace

bool slice_ip(ByteSpan p, Sliced& out) {
    if (p.empty()) return false;
    const unsigned version = p[0] >> 4;
    if (version == 4) {
        const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
        if (ihl < 20 || p.size() < ihl) return false;
        slice_ipv4(p, out);
        return true;
    }
    if (version == 6) {
        if (p.size() < 40) return false;
        slice_ipv6(p, out);
        return true;
    }
    return false;
}

void slice_ethertype(std::uint16_t type, ByteSpan payload, Sliced& out) {
    while (type == 0x8100 || type == 0x88A8 || type == 0x9100) {
        if (out.vlan_count == out.vlan_tci.size()) return;  // a fourth tag is not looked into
        if (payload.size() < 4) {
            out.stopped = true;
            return;
        }
        out.vlan_tci[out.vlan_count++] = be16(payload, 0);
        type = be16(payload, 2);
        payload = payload.subspan(4);
    }
    switch (type) {
        case 0x0806: {
            if (payload.size() < 8) {
                out.stopped = true;
                return;
            }
            // Hardware and protocol addresses both appear twice: sizes 6 and 4 give 8 + 2 * 10 =
            // 28 bytes, which leaves padding outside net_header.
            const std::size_t len = 8 + 2 * (std::size_t{payload[4]} + payload[5]);
            if (payload.size() < len) {
                out.stopped = true;
                return;
            }
            out.net = Sliced::Net::arp;
            out.net_header = payload.first(len);
            return;
        }
        case 0x0800:
        case 0x86DD: {
            const unsigned want = type == 0x0800 ? 4 : 6;
            // slice_ip accepts either version, so the version is compared with the EtherType
            // first; a mismatch counts as malformed.
            if (payload.empty() || (payload[0] >> 4) != want || !slice_ip(payload, out)) out.stopped = true;
            return;
        }
        default:
            return;  // MACsec and every other EtherType carry nothing sliced here
    }
}

bool slice_ethernet(ByteSpan frame, Sliced& out) {
    if (frame.size() < 14) return false;
    slice_ethertype(be16(frame, 12), frame.subspan(14), out);
    return true;
}

}  // namespace corvane::pcap
