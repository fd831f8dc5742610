/*
 * Routes a payload to at most one application dissector, and decodes DHCP itself. TCP payloads are
 * judged by their first bytes before their ports, UDP payloads by port alone, and bare IP payloads
 * by protocol number. The first matching test wins, so the order of the tests is their precedence.
 * An empty payload, or one that matches nothing, leaves the context as it was.
 */
#include <fmt/format.h>

#include "core/utf8.hpp"
#include "pcap/dissect/app.hpp"

namespace corvane::pcap::app {

std::string lossy(ByteSpan bytes) {
    return core::utf8_lossy(as_chars(bytes));
}

void dissect_tcp_app(Ctx& ctx, std::uint16_t sport, std::uint16_t dport, ByteSpan p) {
    if (p.empty()) return;
    // A TLS record header is five bytes: a type from 0x14 to 0x17, the version and the length. A
    // start of 16 03 01 passes on any port, even 53.
    if (p.size() >= 5 && p[0] >= 0x14 && p[0] <= 0x17 && p[1] == 3 && p[2] < 5) return tls::dissect(ctx, p);
    if (http::looks_like_http(p)) return http::dissect(ctx, p);
    // A BGP header takes 19 bytes: sixteen of 0xFF, two of length and one of type.
    if (p.size() >= 19) {
        bool marker = true;
        for (std::size_t i = 0; i < 16; ++i) marker = marker && p[i] == 0xFF;
        if (marker) return dissect_bgp(ctx, p);
    }
    // DNS over TCP puts a two-byte length before the message, which must be skipped for the header
    // offsets to fit.
    if (sport == 53 || dport == 53) {
        if (p.size() > 2) dns::dissect(ctx, p.subspan(2), Proto::dns);
        return;
    }
    // Port 49 alone is not enough: the twelve-byte header must fit and its high nibble must be the
    // major version 0xC.
    if ((sport == 49 || dport == 49) && p.size() >= 12 && (p[0] >> 4) == 0xC) dissect_tacacs(ctx, p);
}

void dissect_udp_app(Ctx& ctx, std::uint16_t sport, std::uint16_t dport, ByteSpan p) {
    if (p.empty()) return;
    // Matches a port at either end, so requests and replies both reach the same dissector.
    auto either = [&](std::initializer_list<std::uint16_t> ports) {
        for (std::uint16_t port : ports)
            if (sport == port || dport == port) return true;
        return false;
    };
    if (either({53})) return dns::dissect(ctx, p, Proto::dns);
    if (either({5353})) return dns::dissect(ctx, p, Proto::mdns);
    if (either({67, 68})) return dissect_dhcp(ctx, p);
    if (either({123})) return dissect_ntp(ctx, p);
    if (either({161, 162})) return dissect_snmp(ctx, p);
    if (either({514})) return dissect_syslog(ctx, p);
    if (either({1812, 1813, 1645, 1646})) return dissect_radius(ctx, p);
    if (either({1985})) return dissect_hsrp(ctx, p);
}

void dissect_ip_app(Ctx& ctx, std::uint8_t ip_proto, ByteSpan p) {
    if (p.empty()) return;
    if (ip_proto == 89) return dissect_ospf(ctx, p);
    if (ip_proto == 112) return dissect_vrrp(ctx, p);
}

namespace {

// An absent type and an unlisted number such as 9 both give "Message", so the label always has a
// name.
std::string_view dhcp_type_name(std::optional<std::uint64_t> type) {
    if (!type) return "Message";
    switch (*type) {
        case 1:
            return "Discover";
        case 2:
            return "Offer";
        case 3:
            return "Request";
        case 4:
            return "Decline";
        case 5:
            return "ACK";
        case 6:
            return "NAK";
        case 7:
            return "Release";
        case 8:
            return "Inform";
        default:
            return "Message";
    }
}

}  // namespace

void dissect_dhcp(Ctx& ctx, ByteSpan p) {
    ctx.mark(Proto::dhcp);
    // The fixed part is 236 bytes long, so the reads up to offset 34 below need no further check.
    if (!ctx.detail || p.size() < 236) return;
    Layer layer{{}, {}, Proto::dhcp};
    const IpAddr your = ipv4_at(p, 16);
    layer.push({U(p[0]), "dhcp.op", "Message op code"});
    layer.push({U(be32(p, 4)), "dhcp.id", "Transaction ID"});
    layer.push({ipv4_at(p, 12), "dhcp.ip.client", "Client IP"});
    layer.push({your, "dhcp.ip.your", "Your (client) IP"});
    layer.push({ipv4_at(p, 20), "dhcp.ip.server", "Next server IP"});
    layer.push({ipv4_at(p, 24), "dhcp.ip.relay", "Relay agent IP"});
    layer.push({mac_at(p, 28), "dhcp.hw.mac_addr", "Client MAC"});

    std::optional<std::uint64_t> type;
    std::string host;
    // Options exist only behind this magic cookie; without it just the fixed fields are shown.
    if (p.size() >= 240 && be32(p, 236) == 0x63825363) {
        std::size_t at = 240;
        for (int seen = 0; seen < 64 && at < p.size(); ++seen) {
            const std::uint8_t code = p[at];
            // Padding is a single byte with no length, yet it still counts towards the 64 rounds.
            if (code == 0) {
                ++at;
                continue;
            }
            if (code == 255 || at + 1 >= p.size()) break;
            const std::size_t len = p[at + 1];
            // An option that claims more than is left ends the walk, and the fields already pushed
            // stay.
            if (at + 2 + len > p.size()) break;
            const ByteSpan v = p.subspan(at + 2, len);
            switch (code) {
                case 12:
                    host = lossy(v);
                    layer.push(Field::text("dhcp.option.hostname", "Host name", host));
                    break;
                case 50:
                    // ipv4_at checks nothing, so any length but four skips the field.
                    if (len == 4) layer.push({ipv4_at(v, 0), "dhcp.option.requested_ip", "Requested IP"});
                    break;
                case 51:
                    if (len == 4) layer.push({U(be32(v, 0)), "dhcp.option.lease_time", "Lease time (s)"});
                    break;
                case 53:
                    // An empty option has no v[0] to read. If the option is repeated, the last one
                    // names the layer.
                    if (len >= 1) {
                        type = v[0];
                        layer.push({U(v[0]), "dhcp.type", "Message type"});
                        layer.push(Field::text("dhcp.type.name", "Message type name", dhcp_type_name(type)));
                    }
                    break;
                case 54:
                    if (len == 4) layer.push({ipv4_at(v, 0), "dhcp.option.server_id", "Server identifier"});
                    break;
                case 56:
                    layer.push(Field::text("dhcp.option.message", "Message", lossy(v)));
                    break;
                default:
                    break;
            }
            // Steps over code, length and data: from 240, a four-byte option leads to 246.
            at += 2 + len;
        }
    }
    const std::string_view name = dhcp_type_name(type);
    layer.label = fmt::format("DHCP {}", name);
    ctx.push_layer(std::move(layer));
    std::string info = fmt::format("DHCP {}", name);
    if (!host.empty()) info += fmt::format("  Host: {}", host);
    if (your != IpAddr{}) info += fmt::format("  Offered: {}", your.to_string());
    ctx.set_info(info);
}

}  // namespace corvane::pcap::app
