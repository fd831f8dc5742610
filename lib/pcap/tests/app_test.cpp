/*
 * Feeds small hand-built payloads to the application dissectors and compares the info line, chosen
 * fields and layer label with expected text. Most tests fill a table of AppCase and pass it to
 * check, which calls run_app for each case; the double run there proves that leaving out the
 * detail does not change the summary. The last two tests start from whole Ethernet frames and go
 * through dissect, to look at what reaches the layers. In the expected values "<absent>" stands
 * for a field that must not be there.
 */
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frames.hpp"
#include "pcap/dissect/app.hpp"

namespace corvane::pcap {
namespace {

using namespace corvane::pcap::testing;
using App = std::function<void(Ctx&, ByteSpan)>;

// Runs one application dissector with and without detail; the marks must
// agree. Answers the detailed dissection.
Dissection run_app(const App& app, const Buf& payload) {
    Dissection fast, full;
    Ctx f(fast, false), d(full, true);
    app(f, payload);
    app(d, payload);
    EXPECT_EQ(fast.summary, full.summary);
    EXPECT_TRUE(fast.layers.empty());
    return full;
}

std::vector<std::string> names(const Dissection& d) {
    std::vector<std::string> out;
    if (!d.layers.empty())
        for (const Field& f : d.layers.back().fields) out.emplace_back(f.name);
    return out;
}

const App dns_app = [](Ctx& c, ByteSpan p) { app::dns::dissect(c, p, Proto::dns); };
const App tls_app = [](Ctx& c, ByteSpan p) { app::tls::dissect(c, p); };
const App http_app = [](Ctx& c, ByteSpan p) { app::http::dissect(c, p); };

// An app case: payload, expected info (empty: no layer) and some fields.
struct AppCase {
    std::string name;
    App app;
    Buf payload;
    std::string info;
    std::vector<std::pair<std::string, std::string>> fields = {};
    std::string label = {};
};

// An empty info demands that no layer was built, so a dissector that builds a layer but leaves
// info empty has to be run outside the tables. No case may set problem, not even one with a cut or
// malformed payload.
void check(const std::vector<AppCase>& cases) {
    for (const AppCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Dissection d = run_app(c.app, c.payload);
        EXPECT_EQ(d.info, c.info);
        EXPECT_EQ(d.layers.empty(), c.info.empty());
        EXPECT_FALSE(d.summary.problem);
        for (const auto& [name, expected] : c.fields) EXPECT_EQ(value(d, name), expected) << name;
        if (!c.label.empty() && !d.layers.empty()) {
            EXPECT_EQ(d.layers.back().label, c.label);
        }
    }
}

TEST(AppDissectors, Dns) {
    // The question's name starts at offset 12, right after the header, and is a pointer to offset
    // 12, so it never yields a label. The type behind it must still be read as A.
    Buf self_pointer = dns_header(9, 0x0100, 1, 0);
    append(self_pointer, Buf{0xC0, 12, 0, 1, 0, 1});
    // 0x40 has top bits 01, neither a plain label length (00) nor a pointer (11). The name stops
    // at www and the type is not read, so the info line says TYPE.
    Buf odd_label = dns_header(9, 0x0100, 1, 0);
    append(odd_label, Buf{3, 'w', 'w', 'w', 0x40, 'x', 0, 0, 1, 0, 1});
    Buf a5 = dns_response(3);
    a5 = dns_header(3, 0x8180, 1, 2);
    put_name(a5, {"h"});
    append(a5, Buf{0, 1, 0, 1});
    // An A record with 5 bytes of data has no usable address. It must be stepped over by that
    // length, so that the next record is read from its start and gives 9.9.9.9.
    append(a5, Buf{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5});
    append(a5, Buf{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 9, 9, 9, 9});
    // Leaves two of the four address bytes of the second answer, so no answer is shown though the
    // question is.
    Buf cut_answer = a5;
    cut_answer.resize(cut_answer.size() - 2);
    Buf many = dns_header(1, 0x0100, 40, 0);
    for (int i = 0; i < 40; ++i) put_name(many, {i == 0 ? "first" : "q"}), append(many, Buf{0, 1, 0, 1});
    // Eleven bytes are one short of the DNS header and give no layer. With no question, TYPE takes
    // the place of the type's name. A root name is a single zero byte: it gives no name field, but
    // type 2 behind it still reads as NS. With forty questions the info line shows the first name
    // and the count field repeats the header's 40.
    check({
        {"short", dns_app, Buf(11, 0), ""},
        {"no-question",
         dns_app,
         dns_header(0x0abc, 0x0100, 0, 0),
         "Standard query 0x0abc TYPE ",
         {{"dns.qry.name", "<absent>"}, {"dns.count.queries", "0"}},
         "DNS query  TYPE "},
        {"root",
         dns_app,
         [] {
             Buf b = dns_header(1, 0, 1, 0);
             append(b, Buf{0, 0, 2, 0, 1});
             return b;
         }(),
         "Standard query 0x0001 NS ",
         {{"dns.qry.name", "<absent>"}}},
        {"answers",
         dns_app,
         dns_response(0x1234),
         "Standard response 0x1234 A www.example.com  A 192.0.2.10 CNAME www.example.com",
         {{"dns.resp.first", "A 192.0.2.10"}, {"dns.rcode.name", "No error"}}},
        {"nxdomain", dns_app, dns_response(0x1234, 3),
         "Standard response 0x1234 A www.example.com  No such name"},
        {"rcode-7", dns_app, dns_response(1, 7), "Standard response 0x0001 A www.example.com  Unknown"},
        {"a-of-5-bytes", dns_app, a5, "Standard response 0x0003 A h  A 9.9.9.9"},
        {"cut-answer", dns_app, cut_answer, "Standard response 0x0003 A h"},
        {"self-pointer", dns_app, self_pointer, "Standard query 0x0009 A ", {{"dns.qry.name", "<absent>"}}},
        {"odd-label", dns_app, odd_label, "Standard query 0x0009 TYPE www", {{"dns.qry.name", "www"}}},
        {"33-questions", dns_app, many, "Standard query 0x0001 A first", {{"dns.count.queries", "40"}}},
    });
    // Multicast DNS marks mdns with the same field names.
    Dissection d;
    Ctx ctx(d, true);
    // dns_app fixes the protocol to dns, so this call is made directly; the summary mark and the
    // layer must both follow the argument.
    app::dns::dissect(ctx, dns_query(5, {"printer", "local"}), Proto::mdns);
    EXPECT_EQ(d.summary.top, Proto::mdns);
    EXPECT_EQ(d.layers.back().proto, Proto::mdns);
    EXPECT_EQ(value(d, "dns.qry.name"), "printer.local");
}

TEST(AppDissectors, DnsNamesAreBounded) {
    // A long chain of labels stops at 255 bytes with an ellipsis.
    Buf long_name = dns_header(1, 0x0100, 1, 0);
    // A length byte and ten letters per label make 1100 bytes on the wire.
    for (int i = 0; i < 100; ++i) long_name.push_back(10), append(long_name, std::string(10, 'a'));
    long_name.push_back(0);
    append(long_name, Buf{0, 1, 0, 1});
    app::dns::Cursor cursor{long_name, 12};
    const auto name = app::dns::read_name(long_name, cursor);
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->ends_with("\u2026"));
    // 255 bytes of name plus three for the ellipsis in UTF-8 make 258.
    EXPECT_LT(name->size(), 260u);
    // Pointers that loop end after 16 jumps with the labels read so far.
    Buf loop = dns_header(1, 0x0100, 1, 0);
    // The label is followed by a pointer back to its own offset 12: the first reading and 16 jumps
    // give 17 labels.
    append(loop, Buf{1, 'a', 0xC0, 12});
    app::dns::Cursor c2{loop, 12};
    std::string seventeen = "a";
    for (int i = 0; i < 16; ++i) seventeen += ".a";
    EXPECT_EQ(app::dns::read_name(loop, c2), seventeen);
    // Reading resumes behind the first pointer, 12 + 2 + 2 = 16, wherever the jumps led; otherwise
    // the question's type would be read from the wrong place.
    EXPECT_EQ(c2.pos, 16u);
}

TEST(AppDissectors, Tls) {
    Buf sni_type_1 = tls_client_hello("first.example");
    // Turn the name type of the only server_name into 1: no name.
    sni_type_1[sni_type_1.size() - std::string("first.example").size() - 3] = 1;
    // The record header claims 42 bytes and the handshake header 38. After the version come 32
    // random bytes and a zero session ID length, and the buffer ends just before the cipher suite.
    Buf server_hello{0x16, 0x03, 0x03, 0x00, 0x2A, 0x02, 0x00, 0x00, 0x26, 0x03, 0x03};
    server_hello.resize(server_hello.size() + 32, 0x22);
    server_hello.push_back(0);
    // 0x1302 is 4866 in decimal, the form the field shows. The compression byte is still absent,
    // so the suite must be read from a record shorter than it claims.
    Buf with_suite = server_hello;
    append(with_suite, Buf{0x13, 0x02});
    // An alert of one byte has a level but no description, and then the level is not shown either.
    // The application data record claims 0x4000 = 16384 bytes with two present, and the field
    // gives the claimed length. Four bytes are one short of a record header.
    check({
        {"alert-fatal",
         tls_app,
         tls_alert(2, 40),
         "Alert (Fatal: handshake_failure)",
         {{"tls.alert.description.name", "handshake_failure"}},
         "TLS Alert"},
        {"alert-warning", tls_app, tls_alert(1, 0), "Alert (Warning: close_notify)"},
        {"alert-unknown", tls_app, tls_alert(2, 99), "Alert (Fatal: unknown)"},
        {"alert-1-byte", tls_app, Buf{0x15, 3, 3, 0, 1, 2}, "TLS Alert", {{"tls.alert.level", "<absent>"}}},
        {"hello",
         tls_app,
         tls_client_hello("api.example.net"),
         "Client Hello (SNI=api.example.net)",
         {{"tls.record.version.name", "TLS 1.0"}, {"tls.handshake.type.name", "Client Hello"}}},
        {"hello-name-type-1",
         tls_app,
         sni_type_1,
         "Client Hello",
         {{"tls.handshake.extensions_server_name", "<absent>"}}},
        {"server-hello-cut",
         tls_app,
         server_hello,
         "Server Hello",
         {{"tls.handshake.ciphersuite", "<absent>"}}},
        {"server-hello", tls_app, with_suite, "Server Hello", {{"tls.handshake.ciphersuite", "4866"}}},
        {"handshake-24", tls_app, Buf{0x16, 3, 3, 0, 4, 24, 0, 0, 0}, "Handshake"},
        {"application-data",
         tls_app,
         Buf{0x17, 3, 3, 0x40, 0, 1, 2},
         "TLS Application Data",
         {{"tls.record.length", "16384"}}},
        {"short", tls_app, Buf{0x16, 3, 1, 0}, ""},
    });
}

TEST(AppDissectors, Http) {
    // The filler headers put Authorization in 65th place, past the number of headers that are
    // read, so its field must be absent.
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 64; ++i) many += "X-Filler: " + std::to_string(i) + "\r\n";
    many += "Authorization: Basic c2VjcmV0\r\n\r\n";
    // With two Host headers the info line shows the last and a lookup by name gives the first. A
    // content length must be a number to its end: 12a gives no field, while +12 gives 12. A status
    // that is not a number loses its code field but keeps the phrase. The start line of 5 + 8200 +
    // 9 = 8214 bytes is refused outright.
    check({
        {"two-hosts",
         http_app,
         bytes_of("GET /a HTTP/1.1\r\nHost: one\r\nHost: two\r\n\r\n"),
         "GET /a HTTP/1.1  Host: two",
         {{"http.host", "one"}},
         "HTTP request  GET /a HTTP/1.1"},
        {"length-12a",
         http_app,
         bytes_of("HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n"),
         "HTTP/1.1 200 OK",
         {{"http.content_length", "<absent>"}, {"http.response.code", "200"}}},
        {"length-plus",
         http_app,
         bytes_of("HTTP/1.1 200 OK\r\nContent-Length: +12\r\n\r\n"),
         "HTTP/1.1 200 OK",
         {{"http.content_length", "12"}}},
        {"status-abc",
         http_app,
         bytes_of("HTTP/1.1 abc Odd"),
         "HTTP/1.1 abc Odd",
         {{"http.response.code", "<absent>"}, {"http.response.phrase", "Odd"}}},
        {"no-spaces",
         http_app,
         bytes_of("GET"),
         "GET",
         {{"http.request.uri", ""}, {"http.request.version", ""}}},
        {"long-start", http_app, bytes_of("GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n"), ""},
        {"65th-header", http_app, bytes_of(many), "GET / HTTP/1.1", {{"http.authorization", "<absent>"}}},
        {"x-auth-token",
         http_app,
         bytes_of("GET / HTTP/1.1\r\nX-Auth-Token: abc\r\n\r\n"),
         "GET / HTTP/1.1",
         {{"http.api_key", "[REDACTED:http-auth-token]"}}},
    });
    // Methods count in upper case only, and a bare GET is not enough here, although dissect
    // accepts it in the table above.
    EXPECT_TRUE(app::http::looks_like_http(bytes_of("HTTP/1.0 200")));
    EXPECT_FALSE(app::http::looks_like_http(bytes_of("get / HTTP/1.1")));
    EXPECT_FALSE(app::http::looks_like_http(bytes_of("GET")));
}

TEST(AppDissectors, Infrastructure) {
    const App ntp = app::dissect_ntp, hsrp = app::dissect_hsrp, snmp = app::dissect_snmp,
              radius = app::dissect_radius, syslog = app::dissect_syslog, tacacs = app::dissect_tacacs;
    Buf hsrp19 = hsrp_hello();
    // The virtual address takes bytes 16 to 19, so 19 bytes lack its last one and no part of it
    // may be shown. State 3, set next, has no name.
    hsrp19.resize(19);
    hsrp19[2] = 3;
    Buf v2 = snmp_get("c");
    // Byte 4 is the version value, behind the sequence header and the integer's tag and length. 0
    // is v1 and 1 is v2c; 2 is neither, so the version is unknown while the request is still
    // described.
    v2[4] = 2;
    Buf radius_attrs = radius_request("alice", "pw");
    // An attribute's length counts its own type and length bytes, so it cannot be below 2. The
    // attributes before this one must still be shown.
    radius_attrs.push_back(4);
    radius_attrs.push_back(1);  // length 1 ends the walk
    Buf many_attrs(20, 0);
    many_attrs[0] = 1;
    for (int i = 0; i < 64; ++i) append(many_attrs, Buf{26, 2});
    append(many_attrs, Buf{1, 3, 'z'});
    // NTP's first byte packs leap indicator, version and mode: 0xC4 is 3, 0, 4, a server, and 0xE3
    // is 3, 4, 3, a client. The remark for stratum 0 wins over the one for leap 3. Precision is
    // shown as an unsigned byte, 236 for -20. Syslog's <34> is 4 * 8 + 2, facility 4 and severity
    // 2; when the number cannot be read the facility is left out and the text stays.
    check({
        {"ntp-kod",
         ntp,
         ntp_packet(0xC4, 0),
         "NTP server  stratum 0  (unspecified / kiss-o'-death)",
         {{"ntp.precision", "236"}, {"ntp.flags.li", "3"}}},
        {"ntp-unsync", ntp, ntp_packet(0x24, 16), "NTP server  stratum 16  (UNSYNCHRONIZED)"},
        {"ntp-li3", ntp, ntp_packet(0xE3, 2), "NTP client  stratum 2  (clock not synchronized)"},
        {"ntp-3", ntp, Buf{0x23, 1, 2}, ""},
        {"hsrp-19", hsrp, hsrp19, "HSRP  group 7  state  priority 110", {{"hsrp.virt_ip", "<absent>"}}},
        {"hsrp", hsrp, hsrp_hello(), "HSRP  group 7  Active  priority 110", {{"hsrp.virt_ip", "10.0.0.254"}}},
        {"hsrp-15", hsrp, Buf(15, 0), ""},
        {"snmp-v2c",
         snmp,
         snmp_get("public"),
         "SNMPv2c GetRequest (authenticated)",
         {{"snmp.community", "[REDACTED:snmp-community]"}, {"snmp.pdu_type", "0"}}},
        {"snmp-version-2", snmp, v2, "SNMP GetRequest (authenticated)", {{"snmp.version.name", "unknown"}}},
        {"snmp-version-only", snmp, Buf{0x30, 3, 2, 1, 0}, "SNMPv1 message", {{"snmp.pdu.name", "<absent>"}}},
        {"snmp-not-sequence", snmp, Buf{0x31, 3, 2, 1, 0}, ""},
        {"radius",
         radius,
         radius_attrs,
         "RADIUS Access-Request  user alice",
         {{"radius.password", "[REDACTED:radius-password]"}, {"radius.nas_ip_address", "10.0.0.9"}}},
        {"radius-65th", radius, many_attrs, "RADIUS Access-Request", {{"radius.username", "<absent>"}}},
        {"radius-19", radius, Buf(19, 1), ""},
        {"syslog",
         syslog,
         bytes_of("<34>hello"),
         "Syslog critical hello",
         {{"syslog.facility", "4"}, {"syslog.severity", "2"}}},
        {"syslog-x", syslog, bytes_of("<x>hello"), "Syslog hello", {{"syslog.facility", "<absent>"}}},
        {"syslog-bare", syslog, bytes_of("hello"), "Syslog hello", {{"syslog.msg", "hello"}}},
        {"tacacs",
         tacacs,
         tacacs_header(true),
         "TACACS+ Authentication  session 3735928559  (body UNENCRYPTED on the wire)",
         {{"tacplus.flags.unencrypted", "1"}}},
    });
    std::size_t pos = 0;
    // 0x82 announces two length bytes, 1 * 256 + 0 = 256, and pos ends behind all three. Below,
    // 0x80 is the indefinite form, which has no length to give, yet pos still moves past it.
    EXPECT_EQ(app::ber_len(Buf{0x82, 1, 0}, pos), 256u);
    EXPECT_EQ(pos, 3u);
    pos = 0;
    EXPECT_EQ(app::ber_len(Buf{0x80}, pos), std::nullopt);
    EXPECT_EQ(pos, 1u);
}

TEST(AppDissectors, Routing) {
    const App bgp = app::dissect_bgp, ospf = app::dissect_ospf, vrrp = app::dissect_vrrp;
    // A BGP message is a 16-byte marker, a two-byte length that counts the whole message, and a
    // type: body {6, 2} gives 19 + 2 = 21.
    auto bgp_msg = [](std::uint8_t type, Buf body) {
        Buf b(16, 0xFF);
        put16(b, static_cast<std::uint16_t>(19 + body.size()));
        b.push_back(type);
        append(b, body);
        return b;
    };
    Buf open27 = bgp_open();
    // The AS number lies within the 27 bytes, but the identifier behind it lacks its last byte,
    // and then the AS number is not shown either.
    open27.resize(27);
    Buf hello34 = ospf_hello();
    // Cuts the four-byte dead interval in half. The hello interval is still shown, the priority is
    // not, and the info line falls back to the form with the router ID.
    hello34.resize(34);
    // The UPDATE body {0, 8} claims 8 bytes of withdrawn routes without holding them, and the info
    // line repeats the claim. Changing the OSPF type to 4 leaves a hello body behind it, which
    // must not be read as hello fields. VRRP priorities 255 and 0 have set meanings and get a
    // remark.
    check({
        {"keepalive", bgp, bgp_msg(4, {}), "BGP KEEPALIVE", {}, "BGP KEEPALIVE"},
        {"open-27", bgp, open27, "BGP OPEN", {{"bgp.open.myas", "<absent>"}}},
        {"open", bgp, bgp_open(), "BGP OPEN  AS65001  hold 180s  id 192.0.2.1"},
        {"notify-6-2", bgp, bgp_msg(3, {6, 2}), "BGP NOTIFICATION  Cease: administrative shutdown"},
        {"notify-2-5", bgp, bgp_msg(3, {2, 5}), "BGP NOTIFICATION  OPEN message error"},
        {"notify-7", bgp, bgp_msg(3, {7, 0}), "BGP NOTIFICATION  Unknown error"},
        {"update-0", bgp, bgp_msg(2, {0, 0}), "BGP UPDATE"},
        {"update", bgp, bgp_msg(2, {0, 8}), "BGP UPDATE  withdrawing 8 bytes of routes"},
        {"type-9", bgp, bgp_msg(9, {}), "BGP message"},
        {"hello-34",
         ospf,
         hello34,
         "OSPF Hello  router 1.1.1.1  area 0.0.0.0",
         {{"ospf.hello.hello_interval", "10"}, {"ospf.hello.router_priority", "<absent>"}}},
        {"hello", ospf, ospf_hello(), "OSPF Hello  area 0.0.0.0  hello 10s  dead 40s  prio 1"},
        {"lsu",
         ospf,
         [] {
             Buf b = ospf_hello();
             b[1] = 4;
             return b;
         }(),
         "OSPF Link State Update  router 1.1.1.1  area 0.0.0.0",
         {{"ospf.hello.network_mask", "<absent>"}}},
        {"vrrp-owner", vrrp, vrrp_advert(255), "VRRP  group 7  priority 255  (address owner)"},
        {"vrrp-resign", vrrp, vrrp_advert(0), "VRRP  group 7  priority 0  (resigning)"},
        {"vrrp", vrrp, vrrp_advert(100), "VRRP  group 7  priority 100", {}, "VRRP group 7 priority 100"},
    });
}

TEST(AppDissectors, LayerTwoDiscovery) {
    const App lldp = app::dissect_lldp, cdp = app::dissect_cdp, stp = app::dissect_stp;
    const Buf frame = lldp_frame();
    const Buf lldp_pdu(frame.begin() + 14, frame.end());
    Buf cut = lldp_pdu;
    // The chassis ID entry takes 2 + 1 + 6 = 9 bytes, so only three of the next entry remain and
    // the port ID must be left out.
    cut.resize(12);
    Buf cdp_pdu = cdp_frame("core1", "GigabitEthernet1/0/1");
    // Drops 14 bytes of Ethernet header and 8 of LLC and SNAP.
    cdp_pdu.erase(cdp_pdu.begin(), cdp_pdu.begin() + 22);
    // Lengths count the four-byte entry header: 7 leaves three bytes of capabilities where four
    // are needed, so that field is skipped, and 9 leaves the five letters of core1, which must
    // still be found.
    Buf caps{2, 180, 0, 0, 0, 4, 0, 7, 1, 2, 3, 0, 1, 0, 9, 'c', 'o', 'r', 'e', '1'};
    // An empty LLDP payload still gives a layer, while three bytes of CDP, one short of its
    // header, do not. The forward delay counts 1/256 seconds, 15 * 256 = 3840, and is the last
    // field of the 35 bytes, so 34 lose it. A topology change notification is complete at four
    // bytes.
    check({
        {"lldp",
         lldp,
         lldp_pdu,
         "LLDP  sw1  port Gi0/1",
         {{"lldp.chassis.id", "00:1b:21:0a:0b:0c"}, {"lldp.time.to.live", "120"}}},
        {"lldp-empty", lldp, {}, "LLDP"},
        {"lldp-type-0", lldp, Buf{0, 0}, "LLDP"},
        {"lldp-cut",
         lldp,
         cut,
         "LLDP",
         {{"lldp.chassis.id", "00:1b:21:0a:0b:0c"}, {"lldp.port.id", "<absent>"}}},
        {"cdp", cdp, cdp_pdu, "CDP  core1  GigabitEthernet1/0/1", {{"cdp.native_vlan", "20"}}},
        {"cdp-3", cdp, Buf{2, 180, 0}, ""},
        {"cdp-caps-7", cdp, caps, "CDP  core1", {{"cdp.capabilities", "<absent>"}}},
        {"stp",
         stp,
         stp_bpdu(0x01),
         "STP  root 32768/00:1b:21:0a:0b:0c  cost 19  TOPOLOGY CHANGE",
         {{"stp.forward", "3840"}}},
        {"stp-34",
         stp,
         stp_bpdu(0, 34),
         "STP  root 32768/00:1b:21:0a:0b:0c  cost 19",
         {{"stp.forward", "<absent>"}}},
        {"stp-tcn", stp, Buf{0, 0, 0, 0x80}, "STP  Topology Change Notification", {{"stp.flags.tcn", "1"}}},
        {"stp-proto-1", stp, Buf{0, 1, 0, 0}, ""},
    });
    // A BPDU of 20 bytes has its three fields and leaves the info line to the caller.
    const Dissection d = run_app(stp, stp_bpdu(0, 20));
    // This case stays out of the table because a layer with an empty info would fail check.
    EXPECT_THAT(names(d), ::testing::ElementsAre("stp.protocol", "stp.version", "stp.type"));
    EXPECT_EQ(d.info, "");
    // Port subtype 3 is shown as a MAC address when it has six bytes; the five bytes of text below
    // stay text. Subtype 4 begins with an address family, 1 for IPv4, before the address.
    EXPECT_EQ(app::render_id(app::IdKind::port, 3, Buf{1, 2, 3, 4, 5, 6}), "01:02:03:04:05:06");
    EXPECT_EQ(app::render_id(app::IdKind::port, 3, bytes_of("eth0/")), "eth0/");
    EXPECT_EQ(app::render_id(app::IdKind::port, 4, Buf{1, 10, 0, 0, 1}), "10.0.0.1");
}

// Credentials seen on the wire appear in no field, label or info line.
TEST(AppDissectors, CredentialCanariesNeverReachTheDissection) {
    const std::string canary = "CANARY-7f3a9";
    // Header names vary in case, and one spells the K of Key with U+212A, the Kelvin sign, which
    // lower-cases to k. The query separates with both & and ;, and Referer and Location carry URLs
    // with queries of their own.
    const std::vector<Buf> frames = {
        eth_ip(6, tcp(5000, 80, 1, 1, 0x18, 1,
                      bytes_of("GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + canary +
                               "\r\nCookie: s=" + canary + "\r\nX-Auth-Token: " + canary +
                               "\r\nPROXY-AUTHORIZATION: " + canary + "\r\nX-Api-\u212Aey: " + canary +
                               "\r\n\r\n"))),
        eth_ip(6,
               tcp(80, 5000, 1, 1, 0x18, 1,
                   bytes_of("HTTP/1.1 401 No\r\nSet-Cookie: " + canary + "\r\nWWW-Authenticate: " + canary +
                            "\r\n\r\n")),
               false),
        eth_ip(17, udp(5000, 161, snmp_get(canary))),
        eth_ip(17, udp(5000, 1812, radius_request("bob", canary))),
        // Credentials in a request's query: each secret-like name in its own spelling.
        eth_ip(6, tcp(5000, 80, 1, 1, 0x18, 1,
                      bytes_of("GET /api/v1/devices?token=" + canary + "&apikey=" + canary +
                               "&Key=" + canary + ";pass=" + canary + "&access_token=" + canary +
                               " HTTP/1.1\r\nHost: h\r\n"
                               "Referer: http://h/login?password=" +
                               canary + "\r\n\r\n"))),
        eth_ip(6,
               tcp(80, 5000, 1, 1, 0x18, 1,
                   bytes_of("HTTP/1.1 302 Found\r\nLocation: /next?api_key=" + canary + "&page=2\r\n\r\n")),
               false),
    };
    for (const Buf& frame : frames) {
        const Dissection d = dissect(packet_of(frame), true);
        // Without layers the loops below would pass without checking anything.
        ASSERT_FALSE(d.layers.empty());
        EXPECT_EQ(d.info.find(canary), std::string::npos) << d.info;
        for (const Layer& layer : d.layers) {
            EXPECT_EQ(layer.label.find(canary), std::string::npos) << layer.label;
            for (const Field& f : layer.fields)
                EXPECT_EQ(f.value.render().find(canary), std::string::npos) << f.name;
        }
    }
    // The field must stay, with a marker for its value, so that a reader still sees that a
    // credential was sent.
    const Dissection http = dissect(packet_of(frames[0]), true);
    EXPECT_EQ(value(http, "http.authorization"), "[REDACTED:http-authorization]");
    EXPECT_EQ(value(http, "http.cookie"), "[REDACTED:http-cookie]");
    EXPECT_EQ(value(http, "http.proxy_authorization"), "[REDACTED:http-proxy-authorization]");
    // Names that only look alike keep their values.
    const Dissection query =
        dissect(packet_of(eth_ip(6, tcp(5000, 80, 1, 1, 0x18, 1,
                                        bytes_of("GET /a?page=2&keyboard=us&bypass=1&"
                                                 "publickey=AAAA&token=t0k HTTP/1.1\r\n\r\n")))),
                true);
    // keyboard, bypass and publickey contain secret-like words yet keep their values; token shows
    // that redaction is at work in the same query.
    EXPECT_EQ(value(query, "http.request.uri"),
              "/a?page=2&keyboard=us&bypass=1&publickey=AAAA&token=[REDACTED:url-query-secret]");
    EXPECT_EQ(query.info,
              "GET /a?page=2&keyboard=us&bypass=1&publickey=AAAA&token=[REDACTED:url-query-secret] HTTP/1.1");
}

// Packet text with controls or bidirectional overrides is cleaned everywhere.
TEST(AppDissectors, PacketTextIsSanitisedInFieldsLabelsAndInfo) {
    // Holds a right-to-left override and a terminal colour sequence, either of which could change
    // how the text is displayed.
    const std::string hostile = "evil\u202Etxt.exe\x1b[31m";
    const std::vector<Buf> frames = {
        eth_ip(17, udp(5000, 53, dns_query(1, {hostile}))),
        eth_ip(6, tcp(5000, 80, 1, 1, 0x18, 1,
                      bytes_of("GET /" + hostile + " HTTP/1.1\r\nHost: " + hostile + "\r\n\r\n"))),
        eth_ip(17, udp(5000, 514, bytes_of("<13>" + hostile))),
    };
    for (const Buf& frame : frames) {
        const Dissection d = dissect(packet_of(frame), true);
        for (const std::string& text : {d.info, d.layers.back().label}) {
            EXPECT_EQ(text.find("\u202E"), std::string::npos) << text;
            EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        }
        for (const Field& f : d.layers.back().fields)
            EXPECT_EQ(f.value.render().find('\x1b'), std::string::npos);
    }
}

}  // namespace
}  // namespace corvane::pcap
