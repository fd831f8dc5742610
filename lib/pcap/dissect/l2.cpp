/*
 * Decodes LLDP, CDP and spanning tree frames into fields and a summary naming the neighbour or the
 * root bridge. LLDP and CDP are walked as type-length-value records, keeping the system or device
 * name and the port aside for the summary; STP is read at fixed offsets. Each dissector calls
 * ctx.mark first and stops there if detail is off. The walks keep the offset within the buffer,
 * which the unsigned size subtractions depend on.
 */
#include <fmt/format.h>

#include "pcap/dissect/app.hpp"

namespace corvane::pcap::app {

// Needs 8 bytes and does not check: two of priority, then a six-byte MAC. Bytes 80 00 in front
// give "32768/" and the address.
std::string bridge_id(ByteSpan b) {
    return fmt::format("{}/{}", be16(b, 0), format_mac(b.data() + 2));
}

// Turns an LLDP id into text. The same subtype number means different things for the two kinds: 4
// is a MAC for a chassis but a network address for a port. When the size does not fit the subtype,
// the bytes are shown as text.
std::string render_id(IdKind kind, std::uint8_t subtype, ByteSpan id) {
    const std::uint8_t mac_subtype = kind == IdKind::port ? 3 : 4;
    const std::uint8_t ip_subtype = kind == IdKind::port ? 4 : 5;
    if (subtype == mac_subtype && id.size() == 6) return format_mac(id.data());
    // A network address starts with a family byte, where 1 is IPv4, hence five bytes for a
    // four-byte address.
    if (subtype == ip_subtype && id.size() == 5 && id[0] == 1) return format_ipv4(id.data() + 1);
    return lossy(id);
}

void dissect_lldp(Ctx& ctx, ByteSpan b) {
    ctx.mark(Proto::lldp);
    if (!ctx.detail) return;
    Layer layer{"LLDP", {}, Proto::lldp};
    std::string system_name;
    std::string port;
    std::size_t at = 0;
    for (int seen = 0; seen < 64 && b.size() - at >= 2; ++seen) {
        // Type takes the top 7 bits and length the low 9: 0x0207 gives type 1 and length 7, a
        // chassis subtype byte plus a six-byte MAC. Unlike CDP, the length leaves out the header,
        // so at moves by 2 + 7 = 9.
        const std::uint16_t head = be16(b, at);
        const unsigned type = head >> 9;
        const std::size_t len = head & 0x1FF;
        // Type 0 marks the end of the LLDP data. The length check keeps at no larger than
        // b.size(), so the loop condition cannot wrap.
        if (type == 0 || len > b.size() - at - 2) break;
        const ByteSpan v = b.subspan(at + 2, len);
        at += 2 + len;
        switch (type) {
            case 1:
                if (len >= 1)
                    layer.push(Field::text("lldp.chassis.id", "Chassis id",
                                           render_id(IdKind::chassis, v[0], v.subspan(1))));
                break;
            case 2:
                if (len >= 1) {
                    port = render_id(IdKind::port, v[0], v.subspan(1));
                    layer.push(Field::text("lldp.port.id", "Port id", port));
                }
                break;
            case 3:
                if (len >= 2) layer.push({U(be16(v, 0)), "lldp.time.to.live", "Time to live"});
                break;
            case 4:
                layer.push(Field::text("lldp.port.desc", "Port description", lossy(v)));
                break;
            case 5:
                system_name = lossy(v);
                layer.push(Field::text("lldp.tlv.system.name", "System name", system_name));
                break;
            case 6:
                layer.push(Field::long_text("lldp.tlv.system.desc", "System description", lossy(v)));
                break;
            default:
                break;
        }
    }
    ctx.push_layer(std::move(layer));
    std::string info = "LLDP";
    if (!system_name.empty()) info += "  " + system_name;
    if (!port.empty()) info += "  port " + port;
    ctx.set_info(info);
}

void dissect_cdp(Ctx& ctx, ByteSpan b) {
    ctx.mark(Proto::cdp);
    if (!ctx.detail || b.size() < 4) return;
    Layer layer{"CDP", {}, Proto::cdp};
    layer.push({U(b[0]), "cdp.version", "Version"});
    layer.push({U(b[1]), "cdp.ttl", "Time to live"});
    std::string device;
    std::string port;
    // The records start after the four-byte header, whose last two bytes are not shown.
    std::size_t at = 4;
    for (int seen = 0; seen < 64 && b.size() - at >= 4; ++seen) {
        const std::uint16_t type = be16(b, at);
        const std::size_t len = be16(b, at + 2);
        // The CDP length includes its own four header bytes, so a smaller one would make len - 4
        // wrap, and zero would leave the walk standing still.
        if (len < 4 || len > b.size() - at) break;
        const ByteSpan v = b.subspan(at + 4, len - 4);
        at += len;
        switch (type) {
            case 1:
                device = lossy(v);
                layer.push(Field::text("cdp.deviceid", "Device id", device));
                break;
            case 3:
                port = lossy(v);
                layer.push(Field::text("cdp.portid", "Port id", port));
                break;
            case 4:
                // A length of 8 leaves exactly the four value bytes that be32 reads.
                if (len >= 8) layer.push({U(be32(v, 0)), "cdp.capabilities", "Capabilities"});
                break;
            case 5:
                layer.push(Field::long_text("cdp.software_version", "Software version", lossy(v)));
                break;
            case 6:
                layer.push(Field::text("cdp.platform", "Platform", lossy(v)));
                break;
            case 10:
                if (len >= 6) layer.push({U(be16(v, 0)), "cdp.native_vlan", "Native VLAN"});
                break;
            default:
                break;
        }
    }
    ctx.push_layer(std::move(layer));
    std::string info = "CDP";
    if (!device.empty()) info += "  " + device;
    if (!port.empty()) info += "  " + port;
    ctx.set_info(info);
}

void dissect_stp(Ctx& ctx, ByteSpan b) {
    ctx.mark(Proto::stp);
    if (!ctx.detail || b.size() < 4 || be16(b, 0) != 0) return;
    Layer layer{"STP", {}, Proto::stp};
    layer.push({U(0), "stp.protocol", "Protocol identifier"});
    layer.push({U(b[2]), "stp.version", "Version"});
    layer.push({U(b[3]), "stp.type", "BPDU type"});
    // A topology change notification carries nothing after the type byte, so it must be handled
    // before the size check for the longer layout.
    if (b[3] == 0x80) {
        layer.push({true, "stp.flags.tcn", "Topology change notification"});
        ctx.push_layer(std::move(layer));
        ctx.set_info("STP  Topology Change Notification");
        return;
    }
    // Bytes 4 to 26 hold flags, root, cost, bridge and port. A shorter frame keeps its three
    // header fields but gets no summary.
    if (b.size() < 27) {
        ctx.push_layer(std::move(layer));
        return;
    }
    const std::string root = bridge_id(b.subspan(5, 8));
    const std::uint32_t cost = be32(b, 13);
    const bool tc = (b[4] & 0x01) != 0;
    layer.push({tc, "stp.flags.tc", "Topology change"});
    layer.push({(b[4] & 0x80) != 0, "stp.flags.tca", "Topology change acknowledgment"});
    layer.push(Field::text("stp.root.hw", "Root bridge", root));
    layer.push({U(cost), "stp.root.cost", "Root path cost"});
    layer.push(Field::text("stp.bridge.hw", "Transmitting bridge", bridge_id(b.subspan(17, 8))));
    layer.push({U(be16(b, 25)), "stp.port", "Port identifier"});
    // The four timers are optional here and stay in raw units of 1/256 second: a hello time of
    // 0x0200 is 512, or 2 seconds.
    if (b.size() >= 35) {
        layer.push({U(be16(b, 27)), "stp.msg_age", "Message age (1/256s)"});
        layer.push({U(be16(b, 29)), "stp.max_age", "Max age (1/256s)"});
        layer.push({U(be16(b, 31)), "stp.hello", "Hello time (1/256s)"});
        layer.push({U(be16(b, 33)), "stp.forward", "Forward delay (1/256s)"});
    }
    ctx.push_layer(std::move(layer));
    ctx.set_info(fmt::format("STP  root {}  cost {}{}", root, cost, tc ? "  TOPOLOGY CHANGE" : ""));
}

}  // namespace corvane::pcap::app
