#pragma once

// The protocol tree of one packet. dissect() never fails: whatever the bytes,
// it answers a Dissection, with `problem` set where the packet could not be
// decoded to its end. Without `detail` only the fixed-size summary is written
// and nothing is allocated; with it, the layers, their fields and the info
// line are built too. Every text taken from a packet passes the sanitizers.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pcap/ip.hpp"
#include "pcap/reader.hpp"

namespace corvane::pcap {

using ByteSpan = std::span<const std::uint8_t>;
using MacAddr = std::array<std::uint8_t, 6>;

enum class Proto : std::uint8_t {
    data,
    eth,
    vlan,
    arp,
    ipv4,
    ipv6,
    icmp,
    icmpv6,
    igmp,
    tcp,
    udp,
    sctp,
    gre,
    esp,
    ospf,
    vrrp,
    dns,
    mdns,
    dhcp,
    dhcpv6,
    tls,
    http,
    ntp,
    snmp,
    syslog,
    bgp,
    lldp,
    cdp,
    stp,
    radius,
    tacacs,
    hsrp,
};

inline constexpr int proto_count = 32;

std::string_view proto_name(Proto proto);
std::optional<Proto> proto_from_name(std::string_view name);

constexpr std::uint64_t proto_bit(Proto proto) {
    return std::uint64_t{1} << static_cast<unsigned>(proto);
}

class FieldValue {
public:
    enum class Kind : std::uint8_t { u64, i64, f64, bool_, text, ip, mac };

    FieldValue(std::uint64_t v) : m_value(v) {}
    FieldValue(std::int64_t v) : m_value(v) {}
    FieldValue(double v) : m_value(v) {}
    FieldValue(bool v) : m_value(v) {}
    FieldValue(std::string v) : m_value(std::move(v)) {}
    // A literal would otherwise become a Bool.
    FieldValue(const char*) = delete;
    FieldValue(IpAddr v) : m_value(v) {}
    FieldValue(MacAddr v) : m_value(v) {}

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    std::string render() const;

    // The value when it is of that kind.
    const std::uint64_t* u64() const { return std::get_if<std::uint64_t>(&m_value); }
    const std::int64_t* i64() const { return std::get_if<std::int64_t>(&m_value); }
    const double* f64() const { return std::get_if<double>(&m_value); }
    const bool* boolean() const { return std::get_if<bool>(&m_value); }
    const std::string* text() const { return std::get_if<std::string>(&m_value); }
    const IpAddr* ip() const { return std::get_if<IpAddr>(&m_value); }
    const MacAddr* mac() const { return std::get_if<MacAddr>(&m_value); }

    bool operator==(const FieldValue&) const = default;

private:
    std::variant<std::uint64_t, std::int64_t, double, bool, std::string, IpAddr, MacAddr> m_value;
};

struct Field {
    FieldValue value;
    std::string_view name;
    std::string_view label;

    // A text value through `field` (256 characters) or `long_field` (1024).
    static Field text(std::string_view name, std::string_view label, std::string_view text);
    static Field long_text(std::string_view name, std::string_view label, std::string_view text);
};

struct Layer {
    std::string label;
    std::vector<Field> fields;
    Proto proto = Proto::data;

    void push(Field field) {
        // Most layers hold a handful of fields: one allocation instead of several.
        if (fields.empty()) fields.reserve(12);
        fields.push_back(std::move(field));
    }
};

struct PacketSummary {
    std::uint64_t protocols = proto_bit(Proto::eth);
    Proto top = Proto::data;
    std::optional<std::uint16_t> src_port;
    std::optional<std::uint16_t> dst_port;
    std::optional<std::uint16_t> vlan_id;
    std::uint32_t tcp_seq = 0;
    std::uint32_t tcp_ack = 0;
    std::uint16_t tcp_window = 0;
    std::uint8_t tcp_flags = 0;
    std::uint32_t payload_len = 0;
    std::optional<std::uint8_t> ttl;
    std::optional<std::uint8_t> ip_proto;
    std::optional<MacAddr> src_mac;
    std::optional<MacAddr> dst_mac;
    std::optional<IpAddr> src_ip;
    std::optional<IpAddr> dst_ip;
    bool problem = false;

    bool has(Proto proto) const { return (protocols & proto_bit(proto)) != 0; }
    bool operator==(const PacketSummary&) const = default;
};

struct Dissection {
    std::vector<Layer> layers;
    std::string info;
    PacketSummary summary;

    // The first field of that name, innermost layer first.
    const Field* field(std::string_view name) const;
};

// What the header slicer found, as views into the packet's bytes.
struct Sliced;

class Ctx {
public:
    Ctx(Dissection& into, bool with_detail, bool with_lower_layers = true)
        : dissection(into), detail(with_detail), lower_detail(with_detail && with_lower_layers) {}

    Dissection& dissection;
    const bool detail;
    // Whether the link, network and transport layers (and their info line) are built too.
    const bool lower_detail;

    // Adds the protocol to the set and makes it the top one.
    void mark(Proto proto);
    void push_layer(Layer layer);
    void set_info(std::string_view text);
    void unknown(std::string_view message);

    void link_layer_protocol(ByteSpan frame);
    void arp(ByteSpan header);
    void ipv4(ByteSpan header, std::uint8_t proto);
    void ipv6(ByteSpan header, std::uint8_t proto);
    void icmpv4(ByteSpan message);
    void icmpv6(ByteSpan message);
    void tcp(ByteSpan segment, std::size_t header_len);
    void udp(ByteSpan datagram, std::size_t length);
};

Dissection dissect(const Packet& packet, bool detail);

// The detail of the layers above the transport (ARP and ICMP included), with
// neither the link, network and transport layers nor an info line:
// what the capture statistics read, at a fraction of the cost. The summary is
// the same as dissect's.
Dissection dissect_upper_layers(const Packet& packet);

// Names of the set flags in the order SYN, ACK, FIN, RST, PSH, URG, ECE, CWR.
std::string tcp_flag_names(std::uint8_t flags);

inline FieldValue U(std::uint64_t v) {
    return FieldValue(v);
}

// Big-endian reads from a byte span; callers check the length first.
inline std::uint16_t be16(ByteSpan b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t be32(ByteSpan b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}
inline std::string_view as_chars(ByteSpan b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline IpAddr ipv4_at(ByteSpan b, std::size_t at) {
    return IpAddr::v4_from(b.data() + at);
}
inline MacAddr mac_at(ByteSpan b, std::size_t at) {
    MacAddr m;
    for (std::size_t i = 0; i < 6; ++i) m[i] = b[at + i];
    return m;
}

}  // namespace corvane::pcap
