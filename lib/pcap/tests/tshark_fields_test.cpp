// Per dissector, a table of (fixture, our field, tshark's field) that agree
// when both read the same file.

#include <functional>

#include <gtest/gtest.h>

#include "frames.hpp"
#include "pcap/dissect.hpp"
#include "peers.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::pcap {
namespace {

using namespace corvane::pcap::testing;
using corvane::testing::TempDir;

// tshark's numbers may be hexadecimal and its flags words.
std::string normalise(const std::string& text) {
    // Brings tshark's text to the form our fields render in, so the comparison can stay textual:
    // "0x1234" becomes "4660", and exactly "True" or "False" becomes "1" or "0". Names, addresses
    // and decimal numbers pass through unchanged.
    if (text.starts_with("0x")) return std::to_string(std::stoull(text.substr(2), nullptr, 16));
    if (text == "True") return "1";
    if (text == "False") return "0";
    return text;
}

// Keeps what follows the first slash. Without a slash, find returns npos, npos + 1 wraps to 0 and
// the whole string comes back, so a value lacking the prefix is still compared in full.
std::string after_slash(const std::string& s) {
    return s.substr(s.find('/') + 1);
}
// The same for the first space: "x y z" gives "y z", and a text without a space is returned whole.
std::string after_space(const std::string& s) {
    return s.substr(s.find(' ') + 1);
}

// One frame of the shared capture. The name is the key that checks look it up by, and the lookup
// stops at the first match, so two fixtures must not share a name.
struct Fixture {
    std::string name;
    Buf frame;
};

// One comparison: the fixture to look in, the name our dissector gives the field, and the name to
// ask tshark for. The two names are separate because the vocabularies do not always agree.
struct Check {
    std::string fixture;
    std::string ours;
    std::string theirs;
    // Applied to our rendered value only, where it carries a prefix that tshark's lacks; left
    // null, the value is compared as rendered.
    std::function<std::string(const std::string&)> adapt = nullptr;
};

// All fixtures go into one capture and tshark runs over it once, asked for every check's field.
// The answer is a grid with a row per fixture and a column per check. Each check compares the cell
// in its fixture's row and its own column with our dissection of the same frame.
TEST(TsharkFields, DissectorsAgreeWithTshark) {
    // GTEST_SKIP returns from the test body, so without tshark the test is reported as skipped and
    // nothing below runs.
    if (!have_tool("tshark")) GTEST_SKIP() << "tshark is not installed";
    const Addr4 a{10, 0, 0, 1}, b{10, 0, 0, 2};
    // For protocols that sit directly on IP and are told apart by its protocol number, with no TCP
    // or UDP header between: 89 for OSPF and 112 for VRRP below.
    auto over_ip = [&](std::uint8_t proto, const Buf& payload) {
        return ethernet(mac_b, mac_a, 0x0800, ipv4(a, b, proto, payload, 1));
    };
    // The order here is the packet order in the capture, and so the row order of tshark's answer:
    // "syn-ack" is row 0 and "dns-query" row 1.
    const std::vector<Fixture> fixtures = {
        {"syn-ack", eth_ip(6, tcp(51514, 443, 1000, 2000, 0x12, 64240))},
        {"dns-query", eth_ip(17, udp(40000, 53, dns_query(0x1234, {"www", "example", "com"})))},
        {"dns-response", eth_ip(17, udp(53, 40000, dns_response(0x1234)), false)},
        {"tls-hello", eth_ip(6, tcp(50000, 443, 1, 1, 0x18, 1000, tls_client_hello("api.example.net")))},
        {"tls-alert", eth_ip(6, tcp(443, 50000, 1, 1, 0x18, 1000, tls_alert(2, 40)), false)},
        {"http-request", eth_ip(6, tcp(50001, 80, 1, 1, 0x18, 1000,
                                       bytes_of("GET /index.html?q=1 HTTP/1.1\r\nHost: example.org\r\n"
                                                "User-Agent: probe/1.0\r\nContent-Length: 0\r\n\r\n")))},
        {"http-response",
         eth_ip(6,
                tcp(80, 50001, 1, 1, 0x18, 1000,
                    bytes_of("HTTP/1.1 404 Not Found\r\nServer: nginx\r\nContent-Type: text/html\r\n"
                             "Content-Length: 12\r\n\r\nnot found...")),
                false)},
        {"ntp", eth_ip(17, udp(123, 123, ntp_packet(0x23, 2)))},
        {"snmp", eth_ip(17, udp(50002, 161, snmp_get("public")))},
        {"syslog", eth_ip(17, udp(50003, 514, bytes_of("<34>Oct 11 22:14:15 host su: failed for lonvick")))},
        {"radius", eth_ip(17, udp(50004, 1812, radius_request("alice", "0123456789abcdef")))},
        // tshark takes HSRP only to the all-routers group.
        {"hsrp", ethernet({0x01, 0x00, 0x5e, 0, 0, 2}, mac_a, 0x0800,
                          ipv4(a, {224, 0, 0, 2}, 17, udp(1985, 1985, hsrp_hello()), 1))},
        {"tacacs", eth_ip(6, tcp(50005, 49, 1, 1, 0x18, 1000, tacacs_header(true)))},
        {"bgp-open", eth_ip(6, tcp(50006, 179, 1, 1, 0x18, 1000, bgp_open()))},
        {"ospf", over_ip(89, ospf_hello())},
        {"vrrp", over_ip(112, vrrp_advert(255))},
        {"lldp", lldp_frame()},
        {"cdp", cdp_frame("core1", "GigabitEthernet1/0/1")},
        {"stp", stp_frame(stp_bpdu(0x01))},
        {"dhcp", eth_ip(17, udp(68, 67, dhcp_message(1, "printer")))},
        {"arp", arp_request({10, 0, 0, 1}, {10, 0, 0, 9})},
        {"icmp-frag", eth_ip(1, Buf{3, 4, 0, 0, 0, 0, 0x05, 0x78, 0x45, 0, 0, 0})},
    };
    // A check's position is also its column in tshark's answer. Equal names do not imply equal
    // meaning: our dhcp.op is tshark's dhcp.type, while our dhcp.type is its dhcp.option.dhcp, so
    // pair fields by what they hold and not by spelling.
    const std::vector<Check> checks = {
        {"syn-ack", "eth.src", "eth.src"},
        {"syn-ack", "eth.dst", "eth.dst"},
        {"syn-ack", "ip.src", "ip.src"},
        {"syn-ack", "ip.ttl", "ip.ttl"},
        {"syn-ack", "ip.id", "ip.id"},
        {"syn-ack", "tcp.seq", "tcp.seq"},
        {"syn-ack", "tcp.ack", "tcp.ack"},
        {"syn-ack", "tcp.window", "tcp.window_size_value"},
        {"syn-ack", "tcp.len", "tcp.len"},
        {"syn-ack", "tcp.flags.syn", "tcp.flags.syn"},
        {"dns-query", "udp.length", "udp.length"},
        {"dns-query", "dns.id", "dns.id"},
        {"dns-query", "dns.qry.name", "dns.qry.name"},
        {"dns-query", "dns.qry.type", "dns.qry.type"},
        {"dns-query", "dns.flags.response", "dns.flags.response"},
        {"dns-query", "dns.flags.recdesired", "dns.flags.recdesired"},
        {"dns-response", "dns.rcode", "dns.flags.rcode"},
        {"dns-response", "dns.count.answers", "dns.count.answers"},
        {"dns-response", "dns.resp.first", "dns.a", after_space},
        {"tls-hello", "tls.handshake.type", "tls.handshake.type"},
        {"tls-hello", "tls.record.version", "tls.record.version"},
        {"tls-hello", "tls.handshake.extensions_server_name", "tls.handshake.extensions_server_name"},
        {"tls-alert", "tls.alert.level", "tls.alert_message.level"},
        {"tls-alert", "tls.alert.description", "tls.alert_message.desc"},
        {"http-request", "http.request.method", "http.request.method"},
        {"http-request", "http.request.uri", "http.request.uri"},
        {"http-request", "http.request.version", "http.request.version"},
        {"http-request", "http.host", "http.host"},
        {"http-request", "http.user_agent", "http.user_agent"},
        {"http-response", "http.response.code", "http.response.code"},
        {"http-response", "http.response.phrase", "http.response.phrase"},
        {"http-response", "http.server", "http.server"},
        {"http-response", "http.content_length", "http.content_length"},
        {"ntp", "ntp.flags.mode", "ntp.flags.mode"},
        {"ntp", "ntp.flags.vn", "ntp.flags.vn"},
        {"ntp", "ntp.stratum", "ntp.stratum"},
        {"ntp", "ntp.ppoll", "ntp.ppoll"},
        {"snmp", "snmp.version", "snmp.version"},
        {"syslog", "syslog.facility", "syslog.facility"},
        {"syslog", "syslog.severity", "syslog.level"},
        {"radius", "radius.code", "radius.code"},
        {"radius", "radius.id", "radius.id"},
        {"radius", "radius.username", "radius.User_Name"},
        {"radius", "radius.nas_ip_address", "radius.NAS_IP_Address"},
        {"hsrp", "hsrp.group", "hsrp.group"},
        {"hsrp", "hsrp.priority", "hsrp.priority"},
        {"hsrp", "hsrp.state", "hsrp.state"},
        {"hsrp", "hsrp.virt_ip", "hsrp.virt_ip"},
        {"tacacs", "tacplus.session_id", "tacplus.session_id"},
        {"tacacs", "tacplus.type", "tacplus.type"},
        {"tacacs", "tacplus.seq_no", "tacplus.seqno"},
        {"bgp-open", "bgp.type", "bgp.type"},
        {"bgp-open", "bgp.open.myas", "bgp.open.myas"},
        {"bgp-open", "bgp.open.holdtime", "bgp.open.holdtime"},
        {"bgp-open", "bgp.open.identifier", "bgp.open.identifier"},
        {"ospf", "ospf.msg", "ospf.msg"},
        {"ospf", "ospf.srcrouter", "ospf.srcrouter"},
        {"ospf", "ospf.area_id", "ospf.area_id"},
        {"ospf", "ospf.hello.network_mask", "ospf.hello.network_mask"},
        {"ospf", "ospf.hello.hello_interval", "ospf.hello.hello_interval"},
        {"ospf", "ospf.hello.router_priority", "ospf.hello.router_priority"},
        {"ospf", "ospf.hello.router_dead_interval", "ospf.hello.router_dead_interval"},
        {"vrrp", "vrrp.virt_rtr_id", "vrrp.virt_rtr_id"},
        {"vrrp", "vrrp.prio", "vrrp.prio"},
        {"lldp", "lldp.chassis.id", "lldp.chassis.id.mac"},
        {"lldp", "lldp.port.id", "lldp.port.id"},
        {"lldp", "lldp.time.to.live", "lldp.time_to_live"},
        {"lldp", "lldp.tlv.system.name", "lldp.tlv.system.name"},
        {"cdp", "cdp.deviceid", "cdp.deviceid"},
        {"cdp", "cdp.portid", "cdp.portid"},
        {"cdp", "cdp.native_vlan", "cdp.native_vlan"},
        {"stp", "stp.root.hw", "stp.root.hw", after_slash},
        {"stp", "stp.root.cost", "stp.root.cost"},
        {"stp", "stp.port", "stp.port"},
        {"stp", "stp.flags.tc", "stp.flags.tc"},
        {"dhcp", "dhcp.op", "dhcp.type"},
        {"dhcp", "dhcp.type", "dhcp.option.dhcp"},
        {"dhcp", "dhcp.id", "dhcp.id"},
        {"dhcp", "dhcp.hw.mac_addr", "dhcp.hw.mac_addr"},
        {"dhcp", "dhcp.option.hostname", "dhcp.option.hostname"},
        {"arp", "arp.opcode", "arp.opcode"},
        {"arp", "arp.src.proto_ipv4", "arp.src.proto_ipv4"},
        {"arp", "arp.dst.proto_ipv4", "arp.dst.proto_ipv4"},
        {"arp", "arp.src.hw_mac", "arp.src.hw_mac"},
        {"icmp-frag", "icmp.type", "icmp.type"},
        {"icmp-frag", "icmp.mtu", "icmp.mtu"},
    };

    TempDir dir;
    std::vector<Rec> recs;
    // recs.size() is read before the push, so the packets are stamped one microsecond apart, the
    // first at offset 0, the second at 1.
    for (const Fixture& f : fixtures) recs.push_back({f.frame, 1'700'000'000'000'000ULL + recs.size()});
    write_file(dir / "mixed.pcap", pcap_file(recs));
    std::vector<std::string> wanted;
    // One entry per check in the same order, which is what lets the index of a check serve as its
    // column below.
    for (const Check& c : checks) wanted.push_back(c.theirs);
    const auto rows = tshark_fields(dir / "mixed.pcap", wanted);
    // Rows are matched to fixtures by position alone. With one row missing, the later fixtures
    // would be compared with the wrong packet, so the test stops here.
    ASSERT_EQ(rows.size(), fixtures.size());

    // The index walks the checks and tshark's columns together, so a plain loop over the checks
    // would lose the column number.
    for (std::size_t col = 0; col < checks.size(); ++col) {
        const Check& c = checks[col];
        const auto at = std::find_if(fixtures.begin(), fixtures.end(),
                                     [&](const Fixture& f) { return f.name == c.fixture; });
        // A misspelt fixture name must end the test here, because the iterator is dereferenced
        // just below.
        ASSERT_NE(at, fixtures.end()) << c.fixture;
        // The fixture's place in the table, which is its row in tshark's answer.
        const auto i = static_cast<std::size_t>(at - fixtures.begin());
        // The frame is dissected anew for each check, from the same bytes that were written to the
        // capture.
        const Dissection d = dissect(packet_of(at->frame), true);
        const Field* field = d.field(c.ours);
        // A field our dissector did not produce ends the test with both names in the message;
        // going on would dereference null.
        ASSERT_NE(field, nullptr) << c.fixture << " " << c.ours;
        std::string ours = field->value.render();
        // An empty std::function tests false, and calling one would throw std::bad_function_call.
        if (c.adapt) ours = c.adapt(ours);
        // Guards the index on the next line, should a row have come back with fewer columns than
        // were asked for.
        ASSERT_LT(col, rows[i].size());
        // Only tshark's side is normalised, so our fields have to render numbers in decimal and
        // flags as 1 or 0 to match.
        EXPECT_EQ(ours, normalise(rows[i][col])) << c.fixture << ": " << c.ours << " against " << c.theirs;
    }
}

}  // namespace
}  // namespace corvane::pcap
