/*
 * Decodes BGP, OSPF and VRRP messages into fields and a summary line. Each dissector calls
 * ctx.mark, returns early if detail is off or the fixed header is short, and then reads fields at
 * fixed offsets. BGP and OSPF start from a general summary and replace it when the message type
 * and size allow more detail, so a truncated message still gets a layer and a line of text.
 */
#include <fmt/format.h>

#include "pcap/dissect/app.hpp"

namespace corvane::pcap::app {

namespace {

std::string_view bgp_type_name(unsigned type) {
    switch (type) {
        case 1:
            return "OPEN";
        case 2:
            return "UPDATE";
        case 3:
            return "NOTIFICATION";
        case 4:
            return "KEEPALIVE";
        case 5:
            return "ROUTE-REFRESH";
        default:
            return "message";
    }
}

std::string_view ospf_type_name(unsigned type) {
    switch (type) {
        case 1:
            return "Hello";
        case 2:
            return "Database Description";
        case 3:
            return "Link State Request";
        case 4:
            return "Link State Update";
        case 5:
            return "Link State Acknowledgment";
        default:
            return "packet";
    }
}

}  // namespace

// Maps a NOTIFICATION's code and subcode to one phrase. Codes 1, 4 and 5 ignore the subcode; for
// 2, 3 and 6 an unlisted subcode falls back to the general phrase of its code, so (2, 5) gives
// "OPEN message error" and (6, 2) gives "Cease: administrative shutdown".
std::string_view notification_reason(std::uint8_t code, std::uint8_t sub) {
    switch (code) {
        case 1:
            return "Message header error";
        case 2:
            switch (sub) {
                case 1:
                    return "OPEN: unsupported version";
                case 2:
                    return "OPEN: bad peer AS";
                case 3:
                    return "OPEN: bad BGP identifier";
                case 4:
                    return "OPEN: unsupported optional parameter";
                case 6:
                    return "OPEN: unacceptable hold time";
                default:
                    return "OPEN message error";
            }
        case 3:
            switch (sub) {
                case 1:
                    return "UPDATE: malformed attribute list";
                case 2:
                    return "UPDATE: unrecognized well-known attribute";
                case 11:
                    return "UPDATE: malformed AS_PATH";
                default:
                    return "UPDATE message error";
            }
        case 4:
            return "Hold timer expired";
        case 5:
            return "Finite state machine error";
        case 6:
            switch (sub) {
                case 1:
                    return "Cease: maximum prefixes reached";
                case 2:
                    return "Cease: administrative shutdown";
                case 3:
                    return "Cease: peer de-configured";
                case 4:
                    return "Cease: administrative reset";
                case 5:
                    return "Cease: connection rejected";
                case 6:
                    return "Cease: other configuration change";
                case 7:
                    return "Cease: connection collision resolution";
                case 8:
                    return "Cease: out of resources";
                default:
                    return "Cease";
            }
        default:
            return "Unknown error";
    }
}

// Describes the message at the start of p only; any further messages behind it in the same payload
// are not visited.
void dissect_bgp(Ctx& ctx, ByteSpan p) {
    ctx.mark(Proto::bgp);
    // The common header is 19 bytes: a 16-byte marker, which is not examined, two of length and
    // one of type.
    if (!ctx.detail || p.size() < 19) return;
    const unsigned type = p[18];
    const std::string_view name = bgp_type_name(type);
    Layer layer{fmt::format("BGP {}", name), {}, Proto::bgp};
    // Copied now because layer is moved away before the summary is set. It remains the summary for
    // KEEPALIVE, for unknown types and for bodies too short for their branch.
    std::string info = layer.label;
    layer.push({U(type), "bgp.type", "Message type"});
    layer.push(Field::text("bgp.type.name", "Message type name", name));
    layer.push({U(be16(p, 16)), "bgp.len", "Length"});
    // The identifier fills bytes 24 to 27, hence 28. Bytes FD E8 at 20 and 00 B4 at 22 give
    // "AS65000  hold 180s".
    if (type == 1 && p.size() >= 28) {
        const IpAddr id = ipv4_at(p, 24);
        layer.push({U(p[19]), "bgp.open.version", "Version"});
        layer.push({U(be16(p, 20)), "bgp.open.myas", "My AS"});
        layer.push({U(be16(p, 22)), "bgp.open.holdtime", "Hold time"});
        layer.push({id, "bgp.open.identifier", "BGP identifier"});
        info = fmt::format("BGP OPEN  AS{}  hold {}s  id {}", be16(p, 20), be16(p, 22), id.to_string());
    } else if (type == 2 && p.size() >= 21) {
        // Counts bytes, not routes. Zero is common, as an update may only announce, so the summary
        // then stays "BGP UPDATE".
        const std::uint16_t withdrawn = be16(p, 19);
        layer.push({U(withdrawn), "bgp.update.withdrawn_len", "Withdrawn routes length"});
        if (withdrawn != 0) info = fmt::format("BGP UPDATE  withdrawing {} bytes of routes", withdrawn);
    } else if (type == 3 && p.size() >= 21) {
        // The code and subcode follow the header directly, so 21 bytes are enough; any data after
        // them is not shown.
        const std::string_view reason = notification_reason(p[19], p[20]);
        layer.push({U(p[19]), "bgp.notify.major_error", "Error code"});
        layer.push({U(p[20]), "bgp.notify.minor_error", "Error subcode"});
        layer.push(Field::text("bgp.notify.reason", "Reason", reason));
        info = fmt::format("BGP NOTIFICATION  {}", reason);
    }
    ctx.push_layer(std::move(layer));
    ctx.set_info(info);
}

void dissect_ospf(Ctx& ctx, ByteSpan p) {
    ctx.mark(Proto::ospf);
    // Twelve bytes reach just past the area id, so the rest of the header may be missing without
    // losing the layer.
    if (!ctx.detail || p.size() < 12) return;
    const unsigned type = p[1];
    const std::string_view name = ospf_type_name(type);
    const IpAddr router = ipv4_at(p, 4);
    const IpAddr area = ipv4_at(p, 8);
    Layer layer{fmt::format("OSPF {}", name), {}, Proto::ospf};
    layer.push({U(p[0]), "ospf.version", "Version"});
    layer.push({U(type), "ospf.msg", "Message type"});
    layer.push(Field::text("ospf.msg.name", "Message type name", name));
    layer.push({U(be16(p, 2)), "ospf.packet_length", "Length"});
    layer.push({router, "ospf.srcrouter", "Source router"});
    layer.push({area, "ospf.area_id", "Area"});
    // General summary, kept for the other message types and for a Hello cut before its dead
    // interval.
    std::string info = fmt::format("OSPF {}  router {}  area {}", name, router.to_string(), area.to_string());
    // The Hello body begins at 24, after the common header: mask in 24 to 27, hello interval in 28
    // and 29.
    if (type == 1 && p.size() >= 30) {
        layer.push({ipv4_at(p, 24), "ospf.hello.network_mask", "Network mask"});
        layer.push({U(be16(p, 28)), "ospf.hello.hello_interval", "Hello interval"});
        // Byte 30 is skipped, priority is at 31 and the dead interval fills 32 to 35. With 30 to
        // 35 bytes the mask and hello interval are still shown as fields, but the summary stays
        // general. Interval 10, dead 40 and priority 1 give "hello 10s  dead 40s  prio 1".
        if (p.size() >= 36) {
            layer.push({U(p[31]), "ospf.hello.router_priority", "Router priority"});
            layer.push({U(be32(p, 32)), "ospf.hello.router_dead_interval", "Dead interval"});
            info = fmt::format("OSPF Hello  area {}  hello {}s  dead {}s  prio {}", area.to_string(),
                               be16(p, 28), be32(p, 32), p[31]);
        }
    }
    ctx.push_layer(std::move(layer));
    ctx.set_info(info);
}

void dissect_vrrp(Ctx& ctx, ByteSpan p) {
    ctx.mark(Proto::vrrp);
    if (!ctx.detail || p.size() < 4) return;
    Layer layer{fmt::format("VRRP group {} priority {}", p[1], p[2]), {}, Proto::vrrp};
    // The high half of the byte is the version: 0x21 gives 2. The low half is not shown.
    layer.push({U(p[0] >> 4), "vrrp.version", "Version"});
    layer.push({U(p[1]), "vrrp.virt_rtr_id", "Virtual router id"});
    layer.push({U(p[2]), "vrrp.prio", "Priority"});
    layer.push({U(p[3]), "vrrp.ip_count", "Address count"});
    ctx.push_layer(std::move(layer));
    // The two ends of the range have fixed meanings in VRRP: 255 is the router that owns the
    // address, 0 is a master giving up its role. Other priorities, such as the usual 100, get no
    // note.
    const char* note = p[2] == 255 ? "  (address owner)" : p[2] == 0 ? "  (resigning)" : "";
    ctx.set_info(fmt::format("VRRP  group {}  priority {}{}", p[1], p[2], note));
}

}  // namespace corvane::pcap::app
