/*
 * Decodes one captured packet into a summary and, when detail is wanted, a list of layers with
 * named fields and a one-line description. decode() picks the slicer for the link type, then
 * decode_sliced() walks the slices from the outside in and calls the Ctx method for each. Those
 * methods share one Dissection through Ctx, so call order matters: the last protocol marked
 * becomes the top one, and a later info line replaces an earlier one. TCP, UDP and other IP
 * payloads go on to the application dissectors. dissect_with() fills in defaults at the end.
 */
#include "pcap/dissect.hpp"

#include <fmt/format.h>

#include "pcap/dissect/app.hpp"
#include "pcap/sanitize.hpp"
#include "pcap/slicer.hpp"

namespace corvane::pcap {

namespace {

// Indexed by the numeric value of Proto, so the order must follow the enum exactly. An entry out
// of place would mislabel protocols here and also make proto_from_name() return the wrong value.
constexpr std::array<std::string_view, proto_count> proto_names = {
    "data", "eth",  "vlan",   "arp",  "ipv4", "ipv6", "icmp", "icmpv6", "igmp",   "tcp",  "udp",
    "sctp", "gre",  "esp",    "ospf", "vrrp", "dns",  "mdns", "dhcp",   "dhcpv6", "tls",  "http",
    "ntp",  "snmp", "syslog", "bgp",  "lldp", "cdp",  "stp",  "radius", "tacacs", "hsrp",
};

}  // namespace

std::string_view proto_name(Proto proto) {
    // There is no bounds check: proto must be a real enumerator below proto_count.
    return proto_names[static_cast<std::size_t>(proto)];
}

std::optional<Proto> proto_from_name(std::string_view name) {
    // A linear, case-sensitive search: "tcp" is found, "TCP" gives nullopt.
    for (std::size_t i = 0; i < proto_names.size(); ++i)
        if (proto_names[i] == name) return static_cast<Proto>(i);
    return std::nullopt;
}

std::string FieldValue::render() const {
    // kind() must agree with the alternative held in m_value, because std::get throws on a
    // mismatch. Booleans become "1" or "0" and doubles get six decimals, so 0.5 renders as
    // "0.500000".
    switch (kind()) {
        case Kind::u64:
            return fmt::format("{}", std::get<std::uint64_t>(m_value));
        case Kind::i64:
            return fmt::format("{}", std::get<std::int64_t>(m_value));
        case Kind::f64:
            return fmt::format("{:.6f}", std::get<double>(m_value));
        case Kind::bool_:
            return std::get<bool>(m_value) ? "1" : "0";
        case Kind::text:
            return std::get<std::string>(m_value);
        case Kind::ip:
            return std::get<IpAddr>(m_value).to_string();
        case Kind::mac:
            return format_mac(std::get<MacAddr>(m_value).data());
    }
    return {};
}

Field Field::text(std::string_view name, std::string_view label, std::string_view text) {
    return {FieldValue(field(text)), name, label};
}

// Differs from text() only in the helper that prepares the value, long_field() instead of field().
Field Field::long_text(std::string_view name, std::string_view label, std::string_view text) {
    return {FieldValue(long_field(text)), name, label};
}

const Field* Dissection::field(std::string_view name) const {
    // Searches from the innermost layer outwards, so when two layers carry the same name the
    // deeper one wins; within a layer the first match wins. The pointer refers into layers and
    // stops being valid when that vector or the layer's fields change.
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer)
        for (const Field& f : layer->fields)
            if (f.name == name) return &f;
    return nullptr;
}

std::string tcp_flag_names(std::uint8_t flags) {
    // The table sets the reading order, which is not bit order: 0x12 gives "SYN, ACK" although ACK
    // would come later or earlier by value alone. No flags gives an empty string.
    static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 8> order = {{
        {0x02, "SYN"},
        {0x10, "ACK"},
        {0x01, "FIN"},
        {0x04, "RST"},
        {0x08, "PSH"},
        {0x20, "URG"},
        {0x40, "ECE"},
        {0x80, "CWR"},
    }};
    std::string out;
    for (const auto& [bit, name] : order) {
        if (!(flags & bit)) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// ---------------------------------------------------------------- context

void Ctx::mark(Proto proto) {
    // Protocols accumulate as bits, while top is overwritten. Callers must mark outer layers
    // before inner ones for top to end as the innermost.
    dissection.summary.protocols |= proto_bit(proto);
    dissection.summary.top = proto;
}

void Ctx::push_layer(Layer layer) {
    dissection.layers.push_back(std::move(layer));
}

void Ctx::set_info(std::string_view text) {
    // Statistics read fields, never the info line.
    if (!lower_detail) return;
    // Each call replaces the previous line, so an application dissector can improve on the TCP or
    // UDP text. Control characters go first, so they do not use up the 1024 limit.
    dissection.info = clamp(strip_controls(text), 1024);
}

void Ctx::unknown(std::string_view message) {
    // The problem flag is set before the detail check, so a summary-only pass still reports it.
    // The layer and its field are only for display.
    dissection.summary.problem = true;
    if (!detail) return;
    Layer layer{std::string(message), {}, Proto::data};
    layer.push(Field::text("frame.problem", "Problem", message));
    push_layer(std::move(layer));
}

namespace {

// The Ethernet layer: the discovery frames show only the two addresses.
enum class EthFields { addresses, all };

// Needs at least the 14-byte Ethernet header; both callers check for it or have sliced it first.
// It stores the addresses even without detail, and it does not call mark(), so top is left for the
// layers above.
void ethernet_layer(Ctx& ctx, ByteSpan frame, EthFields which) {
    auto& s = ctx.dissection.summary;
    s.dst_mac = mac_at(frame, 0);
    s.src_mac = mac_at(frame, 6);
    if (!ctx.lower_detail) return;
    Layer layer{
        fmt::format("Ethernet II  {} \u2192 {}", format_mac(frame.data() + 6), format_mac(frame.data())),
        {},
        Proto::eth};
    const MacAddr& dst = *s.dst_mac;
    layer.push({*s.src_mac, "eth.src", "Source"});
    layer.push({dst, "eth.dst", "Destination"});
    if (which == EthFields::all) {
        const bool broadcast = dst == MacAddr{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        layer.push({U(be16(frame, 12)), "eth.type", "EtherType"});
        layer.push({broadcast, "eth.dst.broadcast", "Destination is broadcast"});
        // The lowest bit of the first address byte marks a group address. A broadcast address has
        // it set too, so such a frame shows both fields as true.
        layer.push({(dst[0] & 1) != 0, "eth.dst.multicast", "Destination is multicast"});
    }
    ctx.push_layer(std::move(layer));
}

}  // namespace

void Ctx::link_layer_protocol(ByteSpan frame) {
    ethernet_layer(*this, frame, EthFields::addresses);
}

void Ctx::arp(ByteSpan h) {
    mark(Proto::arp);
    // ARP and ICMP test detail, while the Ethernet, IP, TCP and UDP layers test lower_detail. That
    // is why a pass over the upper layers still builds these.
    if (!detail) return;
    const std::uint16_t htype = be16(h, 0);
    const std::uint16_t ptype = be16(h, 2);
    // The fixed offsets below hold only for Ethernet (1) with IPv4 (0x0800), where addresses take
    // 6 and 4 bytes: 8 bytes of header plus 2 × (6 + 4) is 28. Other ARP gets an empty layer and a
    // general info line.
    if (htype != 1 || ptype != 0x0800 || h[4] != 6 || h[5] != 4 || h.size() < 28) {
        push_layer({"ARP", {}, Proto::arp});
        set_info("ARP (non-Ethernet/IPv4)");
        return;
    }
    const std::uint16_t op = be16(h, 6);
    // After the 8-byte header come sender MAC at 8, sender IP at 14, target MAC at 18 and target
    // IP at 24.
    const IpAddr sender = ipv4_at(h, 14);
    const IpAddr target = ipv4_at(h, 24);
    const char* word = op == 1 ? "request" : op == 2 ? "reply" : "operation";
    Layer layer{fmt::format("ARP {}", word), {}, Proto::arp};
    layer.push({U(op), "arp.opcode", "Opcode"});
    layer.push({sender, "arp.src.proto_ipv4", "Sender IP"});
    layer.push({target, "arp.dst.proto_ipv4", "Target IP"});
    layer.push({mac_at(h, 8), "arp.src.hw_mac", "Sender MAC"});
    layer.push({mac_at(h, 18), "arp.dst.hw_mac", "Target MAC"});
    // A sender asking about or announcing its own address has the same IP in both places.
    layer.push({sender == target, "arp.isgratuitous", "Gratuitous"});
    push_layer(std::move(layer));
    if (op == 1)
        set_info(fmt::format("Who has {}? Tell {}", target.to_string(), sender.to_string()));
    else if (op == 2)
        set_info(fmt::format("{} is at {}", sender.to_string(), format_mac(h.data() + 8)));
    else
        set_info(fmt::format("ARP opcode {}", op));
}

void Ctx::ipv4(ByteSpan h, std::uint8_t proto) {
    mark(Proto::ipv4);
    auto& s = dissection.summary;
    // The summary is filled before the detail check because it is needed in both modes. The
    // optional addresses read through * further down rely on these assignments.
    s.src_ip = ipv4_at(h, 12);
    s.dst_ip = ipv4_at(h, 16);
    s.ttl = h[8];
    s.ip_proto = proto;
    if (!lower_detail) return;
    // One 16-bit word holds three flag bits above a 13-bit fragment offset.
    const std::uint16_t flags = be16(h, 6);
    Layer layer{
        fmt::format("IPv4  {} \u2192 {}", s.src_ip->to_string(), s.dst_ip->to_string()), {}, Proto::ipv4};
    layer.push({*s.src_ip, "ip.src", "Source address"});
    layer.push({*s.dst_ip, "ip.dst", "Destination address"});
    layer.push({U(h[8]), "ip.ttl", "Time to live"});
    layer.push({U(h[9]), "ip.proto", "Protocol"});
    layer.push({U(be16(h, 2)), "ip.len", "Total length"});
    layer.push({U(be16(h, 4)), "ip.id", "Identification"});
    layer.push({(flags & 0x4000) != 0, "ip.flags.df", "Don't fragment"});
    layer.push({(flags & 0x2000) != 0, "ip.flags.mf", "More fragments"});
    // Both parts must be tested. The first fragment has offset 0 with more-fragments set (0x2000),
    // while the last has that bit clear and a non-zero offset, such as 0x00B9 for 185 × 8 = 1,480
    // bytes.
    layer.push({(flags & 0x2000) != 0 || (flags & 0x1FFF) != 0, "ip.fragmented", "Is a fragment"});
    push_layer(std::move(layer));
}

void Ctx::ipv6(ByteSpan h, std::uint8_t proto) {
    mark(Proto::ipv6);
    auto& s = dissection.summary;
    s.src_ip = IpAddr::v6_from(h.data() + 8);
    s.dst_ip = IpAddr::v6_from(h.data() + 24);
    s.ttl = h[7];
    // Stores the protocol found by the slicer, not header byte 6, which can name an extension
    // header instead of the transport.
    s.ip_proto = proto;
    if (!lower_detail) return;
    Layer layer{
        fmt::format("IPv6  {} \u2192 {}", s.src_ip->to_string(), s.dst_ip->to_string()), {}, Proto::ipv6};
    layer.push({*s.src_ip, "ip.src", "Source address"});
    layer.push({*s.dst_ip, "ip.dst", "Destination address"});
    // The addresses appear under the shared ip.* names as well as the ipv6.* names, so a lookup of
    // ip.src works for both IP versions.
    layer.push({*s.src_ip, "ipv6.src", "Source address"});
    layer.push({*s.dst_ip, "ipv6.dst", "Destination address"});
    layer.push({U(h[7]), "ip.ttl", "Hop limit"});
    layer.push({U(be16(h, 4)), "ipv6.plen", "Payload length"});
    push_layer(std::move(layer));
}

void Ctx::icmpv4(ByteSpan m) {
    mark(Proto::icmp);
    if (!detail) return;
    const unsigned type = m[0];
    const unsigned code = m[1];
    Layer layer{fmt::format("ICMP type {} code {}", type, code), {}, Proto::icmp};
    layer.push({U(type), "icmp.type", "Type"});
    layer.push({U(code), "icmp.code", "Code"});
    // Only type 3 code 4 carries an MTU in bytes 6 and 7. The size test keeps a message cut short
    // from being read past its end.
    if (m.size() >= 8 && type == 3 && code == 4) layer.push({U(be16(m, 6)), "icmp.mtu", "Next-hop MTU"});
    push_layer(std::move(layer));
    std::string info;
    switch (type) {
        case 0:
            info = "Echo (ping) reply";
            break;
        case 3:
            switch (code) {
                case 0:
                    info = "Destination unreachable (net unreachable)";
                    break;
                case 1:
                    info = "Destination unreachable (host unreachable)";
                    break;
                case 3:
                    info = "Destination unreachable (port unreachable)";
                    break;
                case 4:
                    info = "Destination unreachable (fragmentation needed, DF set)";
                    break;
                default:
                    info = fmt::format("Destination unreachable (code {})", code);
            }
            break;
        case 5:
            info = "Redirect";
            break;
        case 8:
            info = "Echo (ping) request";
            break;
        case 11:
            // Code 0 means the hop count ran out on the way; other codes of type 11, such as a
            // reassembly timeout, get the general wording.
            info = code == 0 ? "Time-to-live exceeded in transit" : "Time exceeded";
            break;
        default:
            info = fmt::format("ICMP type {} code {}", type, code);
    }
    set_info(info);
}

void Ctx::icmpv6(ByteSpan m) {
    mark(Proto::icmpv6);
    if (!detail) return;
    Layer layer{fmt::format("ICMPv6 type {} code {}", m[0], m[1]), {}, Proto::icmpv6};
    layer.push({U(m[0]), "icmpv6.type", "Type"});
    layer.push({U(m[1]), "icmpv6.code", "Code"});
    // No info line is set here, so a detailed dissection falls back to the address line built in
    // dissect_with().
    push_layer(std::move(layer));
}

void Ctx::tcp(ByteSpan seg, std::size_t header_len) {
    mark(Proto::tcp);
    auto& s = dissection.summary;
    const std::uint16_t sport = be16(seg, 0);
    const std::uint16_t dport = be16(seg, 2);
    s.src_port = sport;
    s.dst_port = dport;
    // Sequence, acknowledgment and window are the raw header values: not relative to the start of
    // the connection, and with no window scaling applied.
    s.tcp_seq = be32(seg, 4);
    s.tcp_ack = be32(seg, 8);
    s.tcp_flags = seg[13];
    s.tcp_window = be16(seg, 14);
    // header_len includes the TCP options and must not exceed the segment size, or the unsigned
    // subtraction wraps. A 60-byte segment with a 32-byte header leaves 28.
    s.payload_len = static_cast<std::uint32_t>(seg.size() - header_len);
    if (lower_detail) {
        const std::uint8_t f = s.tcp_flags;
        Layer layer{fmt::format("TCP  {} \u2192 {}", sport, dport), {}, Proto::tcp};
        layer.push({U(sport), "tcp.srcport", "Source port"});
        layer.push({U(dport), "tcp.dstport", "Destination port"});
        layer.push({U(s.tcp_seq), "tcp.seq", "Sequence number"});
        layer.push({U(s.tcp_ack), "tcp.ack", "Acknowledgment"});
        layer.push({U(s.tcp_window), "tcp.window", "Window size"});
        layer.push({U(s.payload_len), "tcp.len", "Payload length"});
        layer.push({(f & 0x01) != 0, "tcp.flags.fin", "FIN"});
        layer.push({(f & 0x02) != 0, "tcp.flags.syn", "SYN"});
        layer.push({(f & 0x04) != 0, "tcp.flags.reset", "RST"});
        layer.push({(f & 0x08) != 0, "tcp.flags.push", "PSH"});
        layer.push({(f & 0x10) != 0, "tcp.flags.ack", "ACK"});
        layer.push({(f & 0x20) != 0, "tcp.flags.urg", "URG"});
        push_layer(std::move(layer));
        set_info(fmt::format("{} \u2192 {} [{}] Seq={} Ack={} Win={} Len={}", sport, dport, tcp_flag_names(f),
                             s.tcp_seq, s.tcp_ack, s.tcp_window, s.payload_len));
    }
    // Runs with or without detail, so the application dissector can still update the summary. It
    // comes after the TCP layer and info line are in place, which keeps the layers in order and
    // lets its own info text win.
    app::dissect_tcp_app(*this, sport, dport, seg.subspan(header_len));
}

void Ctx::udp(ByteSpan dgram, std::size_t length) {
    mark(Proto::udp);
    auto& s = dissection.summary;
    const std::uint16_t sport = be16(dgram, 0);
    const std::uint16_t dport = be16(dgram, 2);
    s.src_port = sport;
    s.dst_port = dport;
    // length is the datagram size settled by the slicer and must lie between 8 and dgram.size(). A
    // length of 20 leaves 12 payload bytes. The udp.length field below shows the header's own
    // value, which is read separately.
    s.payload_len = static_cast<std::uint32_t>(length - 8);
    if (lower_detail) {
        Layer layer{fmt::format("UDP  {} \u2192 {}", sport, dport), {}, Proto::udp};
        layer.push({U(sport), "udp.srcport", "Source port"});
        layer.push({U(dport), "udp.dstport", "Destination port"});
        layer.push({U(be16(dgram, 4)), "udp.length", "Length"});
        layer.push({U(s.payload_len), "udp.payload_len", "Payload length"});
        push_layer(std::move(layer));
        set_info(fmt::format("{} \u2192 {}  Len={}", sport, dport, s.payload_len));
    }
    app::dissect_udp_app(*this, sport, dport, dgram.subspan(8, length - 8));
}

// ---------------------------------------------------------------- one packet

namespace {

// The discovery protocols on untagged Ethernet, looked for before slicing.
bool discovery(Ctx& ctx, ByteSpan f) {
    // Reads bytes 12 and 13, so the caller must have checked for 14 bytes. A true result means the
    // frame is fully handled and must not be sliced as well.
    const std::uint16_t type = be16(f, 12);
    if (type == 0x88CC) {
        ctx.link_layer_protocol(f);
        app::dissect_lldp(ctx, f.subspan(14));
        return true;
    }
    // Values up to 1500 in this place are an IEEE 802.3 length, with an LLC header following at
    // byte 14. Larger ones are EtherTypes, including VLAN tags, and go to the normal slicer.
    if (f.size() < 18 || type > 1500) return false;
    static constexpr MacAddr cdp_dst{0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xcc};
    static constexpr MacAddr stp_dst{0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
    const MacAddr dst = mac_at(f, 0);
    // Matches an LLC/SNAP header: 0xAA 0xAA at 14, the organisation code at 17 to 19 and the
    // protocol number at 20 and 21. The size test comes before the reads from byte 18 on, and 23
    // bytes leave at least one for the dissector at 22.
    if (f[14] == 0xAA && f[15] == 0xAA && f.size() >= 23 && f[17] == 0x00 && f[18] == 0x00 && f[19] == 0x0C &&
        be16(f, 20) == 0x2000 && dst == cdp_dst) {
        ctx.link_layer_protocol(f);
        app::dissect_cdp(ctx, f.subspan(22));
        return true;
    }
    // Here the LLC header is just three bytes, so the spanning tree data starts at 14 + 3 = 17.
    // The destination address must match as well.
    if (f[14] == 0x42 && f[15] == 0x42 && dst == stp_dst) {
        ctx.link_layer_protocol(f);
        app::dissect_stp(ctx, f.subspan(17));
        return true;
    }
    return false;
}

void decode_sliced(Ctx& ctx, const Sliced& sl) {
    auto& s = ctx.dissection.summary;
    // Each VLAN tag gets its own layer, but the summary keeps only the last tag's ID. The protocol
    // bit is set directly instead of through mark(), so a tag does not become the top protocol.
    for (std::size_t i = 0; i < sl.vlan_count; ++i) {
        const std::uint16_t tci = sl.vlan_tci[i];
        // The low 12 bits are the VLAN ID and the top 3 the priority: 0x6064 is VLAN 100 with
        // priority 3.
        s.vlan_id = tci & 0x0FFF;
        s.protocols |= proto_bit(Proto::vlan);
        if (ctx.lower_detail) {
            Layer layer{fmt::format("802.1Q VLAN {}", tci & 0x0FFF), {}, Proto::vlan};
            layer.push({U(tci & 0x0FFFu), "vlan.id", "VLAN identifier"});
            layer.push({U(tci >> 13), "vlan.pcp", "Priority code point"});
            ctx.push_layer(std::move(layer));
        }
    }
    // The network layer must run before the transport switch, so that top ends on the transport or
    // on what an application dissector marks.
    switch (sl.net) {
        case Sliced::Net::arp:
            ctx.arp(sl.net_header);
            break;
        case Sliced::Net::ipv4:
            ctx.ipv4(sl.net_header, sl.ip_proto);
            break;
        case Sliced::Net::ipv6:
            ctx.ipv6(sl.net_header, sl.ip_proto);
            break;
        case Sliced::Net::none:
            break;
    }
    switch (sl.transport) {
        case Sliced::Transport::icmp:
            ctx.icmpv4(sl.segment);
            break;
        case Sliced::Transport::icmpv6:
            ctx.icmpv6(sl.segment);
            break;
        case Sliced::Transport::igmp:
            // IGMP is recorded as a protocol only; no layer or info line is made for it.
            ctx.mark(Proto::igmp);
            break;
        case Sliced::Transport::udp:
            ctx.udp(sl.segment, sl.udp_length);
            break;
        case Sliced::Transport::tcp:
            ctx.tcp(sl.segment, sl.tcp_header_len);
            break;
        case Sliced::Transport::none:
            // An IP payload with no sliced transport is offered to the dissectors by protocol
            // number. ARP is kept out because ip_proto has no meaning for it, and an empty payload
            // has nothing to decode.
            if ((sl.net == Sliced::Net::ipv4 || sl.net == Sliced::Net::ipv6) && !sl.net_payload.empty())
                app::dissect_ip_app(ctx, sl.ip_proto, sl.net_payload);
            break;
    }
    // A slicer that stopped early flags the packet, but the layers it did reach have already been
    // decoded and are kept.
    if (sl.stopped) s.problem = true;
}

void decode(Ctx& ctx, const Packet& packet) {
    const ByteSpan d = packet.data;
    Sliced sl;
    switch (packet.link) {
        case LinkType::null:
        case LinkType::loop:
            // The loopback header is 4 bytes and is skipped without being read; slice_ip() works
            // from the IP header itself. A packet of exactly 4 bytes has nothing after it and is
            // reported as truncated.
            if (d.size() <= 4) return ctx.unknown("truncated loopback header");
            if (!slice_ip(d.subspan(4), sl)) return ctx.unknown("truncated ip header");
            return decode_sliced(ctx, sl);
        case LinkType::ethernet:
            // Discovery frames are tried first since they may carry a length where the slicer
            // expects an EtherType. The 14-byte test covers the type field that discovery() reads.
            if (d.size() >= 14 && discovery(ctx, d)) return;
            if (!slice_ethernet(d, sl)) return ctx.unknown("truncated ethernet header");
            ethernet_layer(ctx, d, EthFields::all);
            return decode_sliced(ctx, sl);
        case LinkType::raw:
        case LinkType::ipv4:
        case LinkType::ipv6:
            if (!slice_ip(d, sl)) return ctx.unknown("truncated ip header");
            return decode_sliced(ctx, sl);
        case LinkType::linux_sll:
        case LinkType::linux_sll2: {
            const bool v2 = packet.link == LinkType::linux_sll2;
            // The two cooked formats differ in size and layout: the first has 16 bytes with the
            // protocol at offset 14, the second 20 bytes with the protocol at offset 0.
            const std::size_t header = v2 ? 20 : 16;
            if (d.size() < header) return ctx.unknown("truncated linux cooked header");
            slice_ethertype(be16(d, v2 ? 0 : 14), d.subspan(header), sl);
            return decode_sliced(ctx, sl);
        }
        default:
            return ctx.unknown("unsupported link layer");
    }
}

}  // namespace

namespace {

Dissection dissect_with(const Packet& packet, bool detail, bool lower_layers) {
    Dissection d;
    if (detail) d.layers.reserve(lower_layers ? 6 : 2);
    Ctx ctx(d, detail, lower_layers);
    decode(ctx, packet);
    auto& s = d.summary;
    // When top is still data after decoding, it is reported as eth, whatever the link type was.
    // This must come before the info text, which prints the name of top.
    if (s.top == Proto::data) s.top = Proto::eth;
    // Fills the line only when no decoder set one, as with IGMP or ICMPv6. Both addresses are
    // needed for the long form; otherwise only the protocol and origlen are shown.
    if (ctx.lower_detail && d.info.empty()) {
        if (s.src_ip && s.dst_ip)
            d.info = fmt::format("{} \u2192 {}  {}  {} bytes", s.src_ip->to_string(), s.dst_ip->to_string(),
                                 proto_name(s.top), packet.origlen);
        else
            d.info = fmt::format("{}  {} bytes", proto_name(s.top), packet.origlen);
    }
    return d;
}

}  // namespace

Dissection dissect(const Packet& packet, bool detail) {
    return dissect_with(packet, detail, true);
}

Dissection dissect_upper_layers(const Packet& packet) {
    // Detail stays on so that application fields are produced, while the lower layers and the info
    // line are left out to save the work of formatting them.
    return dissect_with(packet, true, false);
}

}  // namespace corvane::pcap
