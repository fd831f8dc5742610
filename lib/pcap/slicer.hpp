#pragma once

// A lenient header slicer: it finds the link, VLAN, network and transport
// headers of a packet without copying, never reads past the captured bytes,
// clips an IP payload to the length its header declares, and says whether it
// stopped early on a malformed or cut-off header (keeping what it had).

#include <array>
#include <cstdint>
#include <span>

namespace corvane::pcap {

struct Sliced {
    using ByteSpan = std::span<const std::uint8_t>;
    enum class Net : std::uint8_t { none, arp, ipv4, ipv6 };
    enum class Transport : std::uint8_t { none, icmp, icmpv6, igmp, udp, tcp };

    std::array<std::uint16_t, 3> vlan_tci{};
    std::uint8_t vlan_count = 0;

    Net net = Net::none;
    ByteSpan net_header;   // the ARP packet, or the IP header (IPv6 without its extension headers)
    ByteSpan net_payload;  // after the IP header and extension headers, clipped to the declared length
    std::uint8_t ip_proto = 0;
    bool fragment = false;

    Transport transport = Transport::none;
    ByteSpan segment;  // from the transport header to the end of the (clipped) IP payload
    std::size_t tcp_header_len = 0;
    std::size_t udp_length = 0;  // the datagram length used: header plus payload

    bool stopped = false;
};

// From an Ethernet II frame; false below 14 bytes.
bool slice_ethernet(std::span<const std::uint8_t> frame, Sliced& out);
// From an IP packet; false unless a complete IPv4 or IPv6 header starts it.
bool slice_ip(std::span<const std::uint8_t> packet, Sliced& out);
// From an EtherType and its payload; never fails.
void slice_ethertype(std::uint16_t type, std::span<const std::uint8_t> payload, Sliced& out);

}  // namespace corvane::pcap
