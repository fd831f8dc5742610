/*
 * Checks packet dissection against frames built in memory by the helpers in frames.hpp. Most
 * frames pass through both(), which dissects the frame three ways, holds the results against one
 * another and hands back the detailed form, so a plain expectation on that form also covers the
 * fast one and the one for the statistics. The larger tests are tables: a row holds a frame with
 * the expected names, info line and fields, and a loop runs the same checks on the rows. Protocols
 * are compared by name through proto_name(), and field values by their rendered text. The last
 * test builds a small dissection by hand to pin field lookup and rendering.
 */
#include "pcap/dissect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frames.hpp"
#include "pcap/dissect/app.hpp"

namespace corvane::pcap {
namespace {

using namespace corvane::pcap::testing;
using ::testing::ElementsAreArray;

// The layers above the transport, as the statistics see them.
void expect_upper_layers_of(const Dissection& full, const Dissection& upper) {
    // The mask lists what the statistics' form is expected to leave out. Protocols that sit
    // directly on the link or on IP without a transport, such as arp, lldp, icmp and ospf, are not
    // in it, so their layers must still be present in the upper form.
    constexpr std::uint64_t lower = proto_bit(Proto::eth) | proto_bit(Proto::vlan) | proto_bit(Proto::ipv4) |
                                    proto_bit(Proto::ipv6) | proto_bit(Proto::tcp) | proto_bit(Proto::udp);
    // The pointers refer into full.layers, which is a const reference here and keeps its elements
    // in place while they are compared.
    std::vector<const Layer*> kept;
    // Layers are picked by protocol and not by position, because the number of lower layers
    // varies: a frame with two VLAN tags has one more than a frame with a single tag.
    for (const Layer& l : full.layers)
        if (!(proto_bit(l.proto) & lower)) kept.push_back(&l);
    // The sizes must match before the loop indexes both lists. A fatal failure leaves only this
    // helper, so both() still returns and the calling test goes on with its own checks.
    ASSERT_EQ(upper.layers.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(upper.layers[i].proto, kept[i]->proto);
        EXPECT_EQ(upper.layers[i].label, kept[i]->label);
        // Guards the field loop in the same way; a mismatch here also ends the comparison of the
        // layers after this one.
        ASSERT_EQ(upper.layers[i].fields.size(), kept[i]->fields.size());
        for (std::size_t f = 0; f < kept[i]->fields.size(); ++f) {
            EXPECT_EQ(upper.layers[i].fields[f].name, kept[i]->fields[f].name);
            EXPECT_EQ(upper.layers[i].fields[f].label, kept[i]->fields[f].label);
            EXPECT_EQ(upper.layers[i].fields[f].value, kept[i]->fields[f].value);
        }
    }
    // The summary is compared whole, lower protocols included. Leaving out the lower layers may
    // shorten the tree, but it must not lose facts such as addresses, ports or the problem flag.
    EXPECT_EQ(upper.summary, full.summary);
    EXPECT_TRUE(upper.info.empty());
}

// Dissects with and without detail, and for the statistics: the summaries
// must be equal, the fast form must hold no tree, and the statistics' form the
// detailed one's upper layers. Answers the detailed form.
Dissection both(const Buf& data, LinkType link = LinkType::ethernet, std::uint32_t origlen = 0) {
    const Packet p = packet_of(data, link, origlen);
    const Dissection fast = dissect(p, false);
    Dissection full = dissect(p, true);
    EXPECT_EQ(fast.summary, full.summary);
    EXPECT_TRUE(fast.layers.empty());
    EXPECT_TRUE(fast.info.empty());
    expect_upper_layers_of(full, dissect_upper_layers(p));
    return full;
}

// Keeps the order and the repeats of the layers, so a frame with two tags yields "vlan" twice.
std::vector<std::string> protos(const Dissection& d) {
    std::vector<std::string> out;
    for (const Layer& l : d.layers) out.emplace_back(proto_name(l.proto));
    return out;
}

// Walks the bits of the summary from the lowest up, so the names come out in the order of the
// Proto values and not in frame order, and a protocol met twice is named once. The two-tags row
// shows the difference: its layers are eth, vlan, vlan, arp but its set is eth, vlan, arp. The
// shifted one is 64 bits wide because a plain int could not reach the upper bits.
std::vector<std::string> set_of(const Dissection& d) {
    std::vector<std::string> out;
    for (int i = 0; i < proto_count; ++i)
        if (d.summary.protocols & (std::uint64_t{1} << i))
            out.emplace_back(proto_name(static_cast<Proto>(i)));
    return out;
}

// One row of the table below. Rows are filled by position, so moving a member changes the meaning
// of the rows that use it. Layers are expected in frame order, protocols in the order set_of()
// produces.
struct FrameCase {
    std::string name;
    Buf data;
    LinkType link = LinkType::ethernet;
    std::vector<std::string> layers;
    std::vector<std::string> protocols;
    std::string top;
    std::string info;
    // A row that ends early therefore states that the frame must be read without a problem.
    bool problem = false;
    // Pairs of field name and rendered value; "<absent>" as the value states that the field must
    // not exist.
    std::vector<std::pair<std::string, std::string>> fields = {};
};

// The rows sit at the edges of the decoders: headers one byte short, lengths that contradict the
// data, and payloads no decoder takes. Two rules run through them. The protocol set holds eth in
// every row, even for raw IP or a link type that is not supported, where no eth layer exists. And
// a frame that fails before its first layer is complete gets a single "data" layer whose
// frame.problem field carries the reason.
TEST(Dissect, EdgeFramesOfTheBaseDecoders) {
    const Addr4 a{10, 0, 0, 1}, b{10, 0, 0, 2};
    // The headers take 14 + 20 + 20 = 54 bytes, so the resize adds six zeros. Were they counted as
    // payload, tcp.len and the info line would say 6 and not 0.
    Buf syn_ack = eth_ip(6, tcp(51514, 443, 1000, 2000, 0x12, 64240));
    syn_ack.resize(60, 0);  // Ethernet padding: the IP total length bounds the segment
    // Outer tag 0x0064 is VLAN 100, then type 0x8100 opens a second tag. 0x20C8 is priority 1 and
    // VLAN 200, and 0x0806 announces ARP. The row expects vlan.id 200, because a lookup by name
    // finds the innermost layer first, while eth.type stays 33024, which is 0x8100.
    Buf two_tags = ethernet(mac_b, mac_a, 0x8100, {0x00, 0x64, 0x81, 0x00, 0x20, 0xC8, 0x08, 0x06});
    const Buf arp = arp_request(a, b);
    // Skips the 14-byte Ethernet header of the ARP frame, since the tagged frame already has its
    // own.
    append(two_tags, Buf(arp.begin() + 14, arp.end()));
    Buf arp_odd = arp_request(a, b);
    // Bytes 14 and 15 hold the hardware type in network order, right behind the Ethernet header.
    // With any value but 1 the addresses need not be MAC addresses, so the row expects a general
    // info line and no arp.opcode.
    arp_odd[15] = 6;  // hardware type 6
    const std::array<std::uint8_t, 16> v6a{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::array<std::uint8_t, 16> v6b{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    // A Linux cooked header of 16 bytes: packet type 0, hardware type 1, address length 6, eight
    // bytes of address field with the last two unused, and protocol 0x0800. The sll-15 row is one
    // byte short of it.
    Buf sll{0, 0, 0, 1, 0, 6, 0, 0x1b, 0x21, 0x0a, 0x0b, 0x0c, 0, 0, 0x08, 0x00};
    append(sll, ipv4(a, b, 17, udp(5000, 6000, Buf(3, 0))));
    Buf bad_udp = ipv4(a, b, 17, udp(5000, 6000, Buf(8, 0)));
    // The UDP length lies at 20 + 4, behind the IPv4 header. The row expects the udp layer to
    // survive with its ports, a payload length of 0 and the problem flag, where the bad TCP offset
    // below costs the whole tcp layer.
    bad_udp[24] = 0;
    bad_udp[25] = 4;  // UDP length below its own header
    Buf bad_tcp = ipv4(a, b, 6, tcp(1, 2, 0, 0, 0x10, 10));
    // Byte 32 is 20 + 12, the TCP data offset in its upper four bits, counted in words of four
    // bytes: 15 * 4 = 60.
    bad_tcp[32] = 0xF0;  // data offset 60 past the 20-byte segment
    // With an empty BPDU the frame is 14 bytes of Ethernet and 3 of LLC. The eth.type of 3 the row
    // expects is the 802.3 length of that LLC header, not an EtherType.
    Buf stp17 = stp_frame({});
    // Tag 0x0005 is VLAN 5, followed by the LLDP type 0x88CC and only two bytes of content. No
    // lldp layer is expected, and the top protocol is eth although a vlan layer exists.
    Buf lldp_tagged =
        ethernet({0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}, mac_a, 0x8100, {0x00, 0x05, 0x88, 0xCC, 0x02, 0x07});

    // Neighbouring rows often differ by a single byte. The ICMP row of eight bytes has its MTU in
    // the last two, 0x0578 = 1400; with seven bytes the info line stays but the MTU is absent and
    // the problem flag is set. On the loopback links the first four bytes are the family, so four
    // bytes alone are a truncated loopback header and a fifth moves the failure on to the IP
    // header. In ospf-fragment 0x2000 is "more fragments" at offset 0, and such a first fragment
    // is still decoded.
    const std::vector<FrameCase> cases = {
        {"syn-ack",
         syn_ack,
         LinkType::ethernet,
         {"eth", "ipv4", "tcp"},
         {"eth", "ipv4", "tcp"},
         "tcp",
         "51514 \u2192 443 [SYN, ACK] Seq=1000 Ack=2000 Win=64240 Len=0",
         false,
         {{"tcp.len", "0"}, {"eth.type", "2048"}, {"ip.flags.df", "1"}, {"eth.dst.multicast", "0"}}},
        {"raw-gre",
         ipv4(a, b, 47, Buf(8, 0)),
         LinkType::raw,
         {"ipv4"},
         {"eth", "ipv4"},
         "ipv4",
         "10.0.0.1 \u2192 10.0.0.2  ipv4  28 bytes"},
        {"short-eth",
         Buf(10, 0),
         LinkType::ethernet,
         {"data"},
         {"eth"},
         "eth",
         "eth  10 bytes",
         true,
         {{"frame.problem", "truncated ethernet header"}}},
        {"wifi",
         Buf(40, 0),
         LinkType::ieee80211,
         {"data"},
         {"eth"},
         "eth",
         "eth  40 bytes",
         true,
         {{"frame.problem", "unsupported link layer"}}},
        {"loop-4",
         Buf{2, 0, 0, 0},
         LinkType::null,
         {"data"},
         {"eth"},
         "eth",
         "eth  4 bytes",
         true,
         {{"frame.problem", "truncated loopback header"}}},
        {"loop-5",
         Buf{2, 0, 0, 0, 0x45},
         LinkType::loop,
         {"data"},
         {"eth"},
         "eth",
         "eth  5 bytes",
         true,
         {{"frame.problem", "truncated ip header"}}},
        {"sll-15",
         Buf(15, 0),
         LinkType::linux_sll,
         {"data"},
         {"eth"},
         "eth",
         "eth  15 bytes",
         true,
         {{"frame.problem", "truncated linux cooked header"}}},
        {"sll-ipv4",
         sll,
         LinkType::linux_sll,
         {"ipv4", "udp"},
         {"eth", "ipv4", "udp"},
         "udp",
         "5000 \u2192 6000  Len=3"},
        {"two-tags",
         two_tags,
         LinkType::ethernet,
         {"eth", "vlan", "vlan", "arp"},
         {"eth", "vlan", "arp"},
         "arp",
         "Who has 10.0.0.2? Tell 10.0.0.1",
         false,
         {{"eth.type", "33024"}, {"vlan.id", "200"}}},
        {"lldp",
         lldp_frame(),
         LinkType::ethernet,
         {"eth", "lldp"},
         {"eth", "lldp"},
         "lldp",
         "LLDP  sw1  port Gi0/1"},
        {"lldp-tagged",
         lldp_tagged,
         LinkType::ethernet,
         {"eth", "vlan"},
         {"eth", "vlan"},
         "eth",
         "eth  20 bytes"},
        {"stp-17",
         stp17,
         LinkType::ethernet,
         {"eth"},
         {"eth"},
         "eth",
         "eth  17 bytes",
         false,
         {{"eth.type", "3"}}},
        {"icmp-mtu",
         eth_ip(1, Buf{3, 4, 0, 0, 0, 0, 0x05, 0x78}),
         LinkType::ethernet,
         {"eth", "ipv4", "icmp"},
         {"eth", "ipv4", "icmp"},
         "icmp",
         "Destination unreachable (fragmentation needed, DF set)",
         false,
         {{"icmp.mtu", "1400"}}},
        {"icmp-7",
         eth_ip(1, Buf{3, 4, 0, 0, 0, 0, 0x05}),
         LinkType::ethernet,
         {"eth", "ipv4", "icmp"},
         {"eth", "ipv4", "icmp"},
         "icmp",
         "Destination unreachable (fragmentation needed, DF set)",
         true,
         {{"icmp.mtu", "<absent>"}}},
        {"icmp-3-2",
         eth_ip(1, Buf{3, 2, 0, 0, 0, 0, 0, 0}),
         LinkType::ethernet,
         {"eth", "ipv4", "icmp"},
         {"eth", "ipv4", "icmp"},
         "icmp",
         "Destination unreachable (code 2)"},
        {"arp-hw6",
         arp_odd,
         LinkType::ethernet,
         {"eth", "arp"},
         {"eth", "arp"},
         "arp",
         "ARP (non-Ethernet/IPv4)",
         false,
         {{"arp.opcode", "<absent>"}}},
        {"icmpv6-echo",
         ethernet(mac_b, mac_a, 0x86DD, ipv6(v6a, v6b, 58, Buf{128, 0, 0, 0, 0, 1, 0, 1})),
         LinkType::ethernet,
         {"eth", "ipv6", "icmpv6"},
         {"eth", "ipv6", "icmpv6"},
         "icmpv6",
         "2001:db8::1 \u2192 2001:db8::2  icmpv6  62 bytes",
         false,
         {{"ipv6.src", "2001:db8::1"}, {"ip.ttl", "64"}, {"ipv6.plen", "8"}}},
        {"unknown-ethertype",
         ethernet(mac_b, mac_a, 0x88B5, Buf(10, 0)),
         LinkType::ethernet,
         {"eth"},
         {"eth"},
         "eth",
         "eth  24 bytes"},
        {"udp-short-length",
         bad_udp,
         LinkType::raw,
         {"ipv4", "udp"},
         {"eth", "ipv4", "udp"},
         "udp",
         "5000 \u2192 6000  Len=0",
         true,
         {{"udp.payload_len", "0"}}},
        {"tcp-offset-past",
         bad_tcp,
         LinkType::raw,
         {"ipv4"},
         {"eth", "ipv4"},
         "ipv4",
         "10.0.0.1 \u2192 10.0.0.2  ipv4  40 bytes",
         true},
        {"ospf-empty",
         ipv4(a, b, 89, {}),
         LinkType::raw,
         {"ipv4"},
         {"eth", "ipv4"},
         "ipv4",
         "10.0.0.1 \u2192 10.0.0.2  ipv4  20 bytes"},
        {"ospf-fragment",
         ipv4(a, b, 89, ospf_hello(), 1, 0x2000),
         LinkType::raw,
         {"ipv4", "ospf"},
         {"eth", "ipv4", "ospf"},
         "ospf",
         "OSPF Hello  area 0.0.0.0  hello 10s  dead 40s  prio 1",
         false,
         {{"ip.fragmented", "1"}}},
    };
    for (const FrameCase& c : cases) {
        // Names the row in failures raised inside both() as well, where the frame alone would not
        // tell which row it was.
        SCOPED_TRACE(c.name);
        const Dissection d = both(c.data, c.link);
        EXPECT_THAT(protos(d), ElementsAreArray(c.layers));
        EXPECT_THAT(set_of(d), ElementsAreArray(c.protocols));
        EXPECT_EQ(proto_name(d.summary.top), c.top);
        EXPECT_EQ(d.info, c.info);
        EXPECT_EQ(d.summary.problem, c.problem);
        // Numbers are compared as decimal text, so type 0x0800 appears as "2048" in the rows.
        for (const auto& [name, expected] : c.fields) EXPECT_EQ(value(d, name), expected) << name;
    }
}

TEST(Dissect, SummaryFactsOfCommonFrames) {
    // The tag 0x2064 splits into priority 1 in the top three bits and VLAN 0x064 = 100 in the low
    // twelve; 0x0800 then announces IPv4.
    Buf tagged = ethernet(mac_b, mac_a, 0x8100, {0x20, 0x64, 0x08, 0x00});
    // Flags 0x19 are ACK 0x10, PSH 0x08 and FIN 0x01. The closing 17 is the TTL, chosen apart from
    // the protocol number 6 so that a mix-up of the two would show.
    append(tagged, ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, 6, tcp(1234, 80, 5, 6, 0x19, 0, bytes_of("abc")), 17));
    const Dissection d = both(tagged);
    const PacketSummary& s = d.summary;
    EXPECT_EQ(s.vlan_id, 100);
    EXPECT_EQ(s.src_port, 1234);
    EXPECT_EQ(s.dst_port, 80);
    EXPECT_EQ(s.tcp_seq, 5u);
    EXPECT_EQ(s.tcp_ack, 6u);
    EXPECT_EQ(s.tcp_flags, 0x19);
    EXPECT_EQ(s.payload_len, 3u);
    EXPECT_EQ(s.ttl, 17);
    EXPECT_EQ(s.ip_proto, 6);
    EXPECT_EQ(s.src_mac, (MacAddr{0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c}));
    EXPECT_EQ(s.src_ip->to_string(), "10.0.0.1");
    EXPECT_EQ(value(d, "vlan.pcp"), "1");
    EXPECT_THAT(d.info, ::testing::HasSubstr("[ACK, FIN, PSH]"));
}

// Pins which application decoder takes a payload when ports or content would allow several, or
// when there are too few bytes. One side at port 53 makes it dns even against 5353, and mdns is
// expected with 5353 on both sides; snmp comes before radius and ntp before hsrp. BGP is
// recognised by content, on ports 1 and 2.
TEST(Dissect, ApplicationDispatchRules) {
    struct Dispatch {
        std::string name;
        Buf frame;
        std::string top;
        std::string last_layer;
    };
    // TLS is taken from five bytes on, the size of its record header. DNS over TCP starts with a
    // two-byte length, so a payload of only two bytes stays tcp. The position of dhcp-short
    // matters: the check after the loop takes it as cases[7], so a row put in before it would
    // shift that index.
    const std::vector<Dispatch> cases = {
        {"tls-4-bytes", eth_ip(6, tcp(1, 2, 0, 0, 0x18, 1, {0x16, 3, 1, 0})), "tcp", "tcp"},
        {"tls-5-bytes", eth_ip(6, tcp(1, 2, 0, 0, 0x18, 1, {0x16, 3, 1, 0, 5})), "tls", "tls"},
        {"dns-tcp-2-bytes", eth_ip(6, tcp(53, 49, 0, 0, 0x18, 1, {0xC0, 0})), "tcp", "tcp"},
        {"dns-tcp",
         eth_ip(6, tcp(5000, 53, 0, 0, 0x18, 1,
                       [] {
                           Buf q{0, 33};
                           append(q, dns_query(7, {"a", "b"}));
                           return q;
                       }())),
         "dns", "dns"},
        {"dns-53-to-5353", eth_ip(17, udp(53, 5353, dns_query(1, {"x"}))), "dns", "dns"},
        {"dns-5353-to-53", eth_ip(17, udp(5353, 53, dns_query(1, {"x"}))), "dns", "dns"},
        {"mdns", eth_ip(17, udp(5353, 5353, dns_query(1, {"x"}))), "mdns", "mdns"},
        {"dhcp-short", eth_ip(17, udp(68, 67, Buf(100, 0))), "dhcp", "udp"},
        {"snmp-before-radius", eth_ip(17, udp(1645, 161, snmp_get("c"))), "snmp", "snmp"},
        {"ntp-before-hsrp", eth_ip(17, udp(1985, 123, ntp_packet(0x23, 1))), "ntp", "ntp"},
        {"bgp-any-port", eth_ip(6, tcp(1, 2, 0, 0, 0x18, 1, bgp_open())), "bgp", "bgp"},
        {"tacacs", eth_ip(6, tcp(49, 4000, 0, 0, 0x18, 1, tacacs_header(false))), "tacacs", "tacacs"},
    };
    for (const Dispatch& c : cases) {
        SCOPED_TRACE(c.name);
        const Dissection d = both(c.frame);
        EXPECT_EQ(proto_name(d.summary.top), c.top);
        // The last layer and the top protocol differ in one row: a short DHCP message counts as
        // dhcp by its ports, but adds no layer of its own.
        EXPECT_EQ(proto_name(d.layers.back().proto), c.last_layer);
    }
    // A DHCP message too short for its header keeps the UDP info line.
    EXPECT_EQ(both(cases[7].frame).info, "68 \u2192 67  Len=100");
}

TEST(Dissect, DhcpMessages) {
    const Dissection discover = both(eth_ip(17, udp(68, 67, dhcp_message(1, "printer"))));
    EXPECT_EQ(discover.layers.back().label, "DHCP Discover");
    EXPECT_EQ(discover.info, "DHCP Discover  Host: printer");
    const Dissection offer = both(eth_ip(17, udp(67, 68, dhcp_message(2, "", {10, 0, 0, 50}))));
    EXPECT_EQ(offer.info, "DHCP Offer  Offered: 10.0.0.50");
    // Without the cookie the options cannot be trusted to be options, so neither the message type
    // nor the host name is read, although the builder was given both.
    const Dissection bad_cookie =
        both(eth_ip(17, udp(68, 67, dhcp_message(1, "printer", {0, 0, 0, 0}, false))));
    EXPECT_EQ(bad_cookie.info, "DHCP Message");
    // The fields of the fixed header are still shown; the count would rise if any option were
    // decoded.
    EXPECT_EQ(bad_cookie.layers.back().fields.size(), 7u);
    Buf pads = dhcp_message(3, "");
    // The options begin at 240, after 236 bytes of fixed header and the four of the cookie.
    // Seventy pad bytes now stand before the message type, and the reader is expected to give up
    // before it gets there, which leaves the general label.
    pads.insert(pads.begin() + 240, 70, 0);
    const Dissection padded = both(eth_ip(17, udp(68, 67, pads)));
    EXPECT_EQ(padded.info, "DHCP Message");
    EXPECT_EQ(value(padded, "dhcp.type"), "<absent>");
}

TEST(Dissect, FlagNamesFieldLookupAndRendering) {
    // The names do not follow the bit values: SYN and ACK come first, so 0x12 reads like the usual
    // name of the second handshake packet, and in 0x19 ACK stands before FIN although FIN is the
    // lowest bit.
    EXPECT_EQ(tcp_flag_names(0x12), "SYN, ACK");
    EXPECT_EQ(tcp_flag_names(0x19), "ACK, FIN, PSH");
    EXPECT_EQ(tcp_flag_names(0), "");
    EXPECT_THAT(both(eth_ip(6, tcp(1, 2, 3, 4, 0, 5))).info, ::testing::HasSubstr("[] Seq=3"));
    // The ARP frame carries IPv4 addresses in its body but has no IP layer, so looking up ip.src
    // must find nothing.
    EXPECT_EQ(value(both(arp_request({1, 2, 3, 4}, {1, 2, 3, 5})), "ip.src"), "<absent>");
    Dissection two;
    two.layers.push_back({"outer", {{U(1), "x.y", "X"}}, Proto::eth});
    two.layers.push_back({"inner", {{U(2), "x.y", "X"}, {U(3), "x.y", "X"}}, Proto::ipv4});
    // The answer is 2, not 1 or 3: the innermost layer that has the name wins, and inside that
    // layer the first field of that name.
    EXPECT_EQ(two.field("x.y")->value.render(), "2");

    // The groups are 2001:db8:0:0:1:0:0:1, with two zero runs of equal length. Only the first may
    // become "::", as a second would make the text ambiguous. The tie address below repeats this
    // with its runs at other places.
    const std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    const std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    const std::array<std::uint8_t, 16> tie{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1};
    struct Render {
        FieldValue v;
        std::string text;
    };
    // Doubles render with six decimals and booleans as 1 or 0. The IPv4-mapped address keeps its
    // dotted tail, and the all-zero IPv6 address shrinks to "::".
    for (const Render& r :
         std::vector<Render>{{FieldValue(true), "1"},
                             {FieldValue(std::int64_t{-5}), "-5"},
                             {FieldValue(1.5), "1.500000"},
                             {FieldValue(IpAddr::v6_from(v6.data())), "2001:db8::1:0:0:1"},
                             {FieldValue(IpAddr::v6_from(mapped.data())), "::ffff:192.0.2.1"},
                             {FieldValue(IpAddr::v6_from(tie.data())), "2001::1:0:0:1:1"},
                             {FieldValue(IpAddr{true, {}}), "::"},
                             {FieldValue(MacAddr{0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c}), "00:1b:21:0a:0b:0c"}})
        EXPECT_EQ(r.v.render(), r.text);
}

}  // namespace
}  // namespace corvane::pcap
