/*
 * Builds protocol messages as byte buffers returned by value, using the put and append helpers of
 * the capture builder. Most builders return just the payload, to be wrapped by the caller, while
 * the LLDP, CDP, STP and ARP ones can return whole Ethernet frames. Where content varies, the
 * inner part is assembled first and its size written into the enclosing header; fixed messages
 * carry literal lengths that must be changed along with their bytes.
 */
#pragma once

// Application payloads built byte by byte, one per dissector, shared by the
// dissector tables and the tshark cross-check.

#include "capture_builder.hpp"
#include "pcap/dissect.hpp"

namespace corvane::pcap::testing {

// A field's rendered value, or "<absent>".
inline std::string value(const Dissection& d, std::string_view name) {
    const Field* f = d.field(name);
    return f ? f->value.render() : "<absent>";
}

inline void put_name(Buf& b, std::initializer_list<std::string_view> labels) {
    for (auto l : labels) {
        b.push_back(static_cast<std::uint8_t>(l.size()));
        append(b, l);
    }
    b.push_back(0);
}

// Twelve bytes, with the authority and additional counts left at zero. The counts passed in must
// match the records the caller appends.
inline Buf dns_header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
    Buf b;
    put16(b, id);
    put16(b, flags);
    put16(b, qd);
    put16(b, an);
    put16(b, 0);
    put16(b, 0);
    return b;
}

inline Buf dns_query(std::uint16_t id, std::initializer_list<std::string_view> name, std::uint16_t type = 1) {
    Buf b = dns_header(id, 0x0100, 1, 0);
    put_name(b, name);
    put16(b, type);
    put16(b, 1);
    return b;
}

// A response for www.example.com: A 192.0.2.10, CNAME to the question, MX.
inline Buf dns_response(std::uint16_t id, unsigned rcode = 0) {
    // 0x8180 marks a response with recursion desired and available. The rcode occupies the low
    // four bits, so values above 15 would spill into other flags. The 3 must equal the number of
    // rr calls below.
    Buf b = dns_header(id, static_cast<std::uint16_t>(0x8180 | rcode), 1, 3);
    put_name(b, {"www", "example", "com"});
    put16(b, 1);
    put16(b, 1);
    auto rr = [&](std::uint16_t type, const Buf& data) {
        // A compression pointer: the two top bits mark it and the rest is offset 12, where the
        // question's name starts right after the header.
        put16(b, 0xC00C);
        put16(b, type);
        put16(b, 1);
        put32(b, 300);
        put16(b, static_cast<std::uint16_t>(data.size()));
        append(b, data);
    };
    rr(1, {192, 0, 2, 10});
    rr(5, {0xC0, 0x0C});
    rr(15, {0, 10, 0xC0, 0x0C});
    return b;
}

// Makes a ClientHello with one cipher suite and server_name as its only extension, working
// outwards from the extension to the handshake message and the record.
inline Buf tls_client_hello(std::string_view sni) {
    Buf hello{0x03, 0x03};
    hello.resize(hello.size() + 32, 0x11);
    hello.push_back(0);  // session id
    put16(hello, 2);
    put16(hello, 0x1301);
    hello.push_back(1);
    hello.push_back(0);
    Buf ext;
    put16(ext, 0);  // server_name
    // Three nested lengths. For an 11-byte name they are 16 for the extension, 14 for the name
    // list and 11 for the name: the list adds a type byte and a two-byte length, the extension two
    // more for the list length.
    put16(ext, static_cast<std::uint16_t>(sni.size() + 5));
    put16(ext, static_cast<std::uint16_t>(sni.size() + 3));
    ext.push_back(0);
    put16(ext, static_cast<std::uint16_t>(sni.size()));
    append(ext, sni);
    put16(hello, static_cast<std::uint16_t>(ext.size()));
    append(hello, ext);
    Buf hs{1};
    // The handshake length is 24 bits wide. The top byte is fixed at zero, so the hello must stay
    // below 65,536 bytes.
    hs.push_back(0);
    put16(hs, static_cast<std::uint16_t>(hello.size()));
    append(hs, hello);
    Buf rec{0x16, 0x03, 0x01};
    put16(rec, static_cast<std::uint16_t>(hs.size()));
    append(rec, hs);
    return rec;
}

inline Buf tls_alert(std::uint8_t level, std::uint8_t description) {
    return {0x15, 0x03, 0x03, 0x00, 0x02, level, description};
}

// The first byte packs leap indicator, version and mode in 2, 3 and 3 bits: 0x23 is version 4,
// client mode. Everything after the first four bytes is zero, up to the 48-byte header size.
inline Buf ntp_packet(std::uint8_t li_vn_mode, std::uint8_t stratum) {
    Buf b{li_vn_mode, stratum, 6, 0xEC};
    b.resize(48, 0);
    return b;
}

inline Buf snmp_get(std::string_view community) {
    Buf pdu{0xA0, 0x0E, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x03, 0x30, 0x01, 0x00};
    // Counts what follows the tag and length bytes, 16 - 2 = 14. Lengths here are single BER
    // bytes, which hold at most 127, so the community may have up to 106 characters.
    pdu[1] = static_cast<std::uint8_t>(pdu.size() - 2);
    Buf inner{0x02, 0x01, 0x01, 0x04, static_cast<std::uint8_t>(community.size())};
    append(inner, community);
    append(inner, pdu);
    Buf b{0x30, static_cast<std::uint8_t>(inner.size())};
    append(b, inner);
    return b;
}

inline Buf radius_request(std::string_view user, std::string_view password) {
    // An attribute's length includes its own type and length bytes, hence the 2 added to each
    // value.
    Buf attrs{1, static_cast<std::uint8_t>(2 + user.size())};
    append(attrs, user);
    attrs.push_back(2);
    attrs.push_back(static_cast<std::uint8_t>(2 + password.size()));
    append(attrs, password);
    append(attrs, Buf{4, 6, 10, 0, 0, 9});
    Buf b{1, 42};
    put16(b, static_cast<std::uint16_t>(20 + attrs.size()));
    // Fills bytes 4 to 19, the authenticator. The length field has to be written before this, and
    // counts these 20 header bytes plus the attributes.
    b.resize(20, 0xAB);
    append(b, attrs);
    return b;
}

// The authentication field is eight bytes wide, so its text is padded with three zeros before the
// virtual address 10.0.0.254.
inline Buf hsrp_hello() {
    return {0, 0, 16, 3, 10, 110, 7, 0, 'c', 'i', 's', 'c', 'o', 0, 0, 0, 10, 0, 0, 254};
}

// Only the flag byte depends on the argument; the four body bytes are the same either way and
// match the length of 4.
inline Buf tacacs_header(bool unencrypted) {
    Buf b{0xC0, 1, 1, static_cast<std::uint8_t>(unencrypted ? 1 : 0)};
    put32(b, 0xDEADBEEF);
    put32(b, 4);
    append(b, Buf{1, 2, 3, 4});
    return b;
}

inline Buf bgp_open() {
    Buf b(16, 0xFF);
    // 19 header bytes, marker included, plus 10 for an OPEN without optional parameters.
    put16(b, 29);
    b.push_back(1);
    b.push_back(4);
    put16(b, 65001);
    put16(b, 180);
    append(b, Buf{192, 0, 2, 1});
    b.push_back(0);
    return b;
}

inline Buf ospf_hello() {
    Buf b{2, 1};
    // 24 header bytes plus a 20-byte hello that lists no neighbours.
    put16(b, 44);
    append(b, Buf{1, 1, 1, 1, 0, 0, 0, 0});
    b.resize(24, 0);
    append(b, Buf{255, 255, 255, 0});
    put16(b, 10);
    b.push_back(0x02);
    b.push_back(1);
    put32(b, 40);
    append(b, Buf{0, 0, 0, 0, 0, 0, 0, 0});
    return b;
}

inline Buf vrrp_advert(std::uint8_t priority) {
    return {0x21, 7, priority, 1, 0, 1, 0, 0, 10, 0, 0, 254, 0, 0, 0, 0, 0, 0, 0, 0};
}

inline Buf lldp_frame() {
    Buf pdu;
    auto tlv = [&](unsigned type, const Buf& v) {
        // Type and length share 16 bits, 7 for the type and 9 for the length: type 1 with 7 bytes
        // gives 0x0207. A value over 511 bytes would run into the type.
        put16(pdu, static_cast<std::uint16_t>((type << 9) | v.size()));
        append(pdu, v);
    };
    tlv(1, {4, 0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c});
    tlv(2, {5, 'G', 'i', '0', '/', '1'});
    tlv(3, {0, 120});
    tlv(5, bytes_of("sw1"));
    tlv(0, {});
    return ethernet({0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}, mac_a, 0x88CC, pdu);
}

inline Buf cdp_frame(std::string_view device, std::string_view port) {
    Buf pdu{2, 180, 0, 0};
    auto tlv = [&](std::uint16_t type, const Buf& v) {
        put16(pdu, type);
        // Unlike LLDP, the length includes the four header bytes, so a three-letter device name
        // gives 7.
        put16(pdu, static_cast<std::uint16_t>(4 + v.size()));
        append(pdu, v);
    };
    tlv(1, bytes_of(device));
    tlv(3, bytes_of(port));
    tlv(10, {0, 20});
    Buf llc{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x0C, 0x20, 0x00};
    append(llc, pdu);
    const Mac6 dst{0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xcc};
    Buf f(dst.begin(), dst.end());
    f.insert(f.end(), mac_a.begin(), mac_a.end());
    // An 802.3 length stands where an EtherType would be, and the LLC and SNAP bytes identify the
    // protocol instead. Values up to 1500 are read as a length.
    put16(f, static_cast<std::uint16_t>(llc.size()));
    append(f, llc);
    return f;
}

// The literal is a full 35-byte configuration BPDU with flags at offset 4. A smaller size
// truncates it and a larger one pads it with zeros. Timers are in 1/256 second, so 0x14 0x00 is 20
// seconds.
inline Buf stp_bpdu(std::uint8_t flags, std::size_t size = 35) {
    Buf b{0,    0,    0,    0, flags, 0x80, 0x00, 0x00, 0x1b, 0x21, 0x0a, 0x0b,
          0x0c, 0,    0,    0, 19,    0x80, 0x00, 0x00, 0x1b, 0x21, 0x0d, 0x0e,
          0x0f, 0x80, 0x01, 0, 0,     0x14, 0,    0x02, 0,    0x0f, 0};
    b.resize(size, 0);
    return b;
}

inline Buf stp_frame(const Buf& bpdu) {
    Buf llc{0x42, 0x42, 0x03};
    append(llc, bpdu);
    const Mac6 dst{0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
    Buf f(dst.begin(), dst.end());
    f.insert(f.end(), mac_a.begin(), mac_a.end());
    put16(f, static_cast<std::uint16_t>(llc.size()));
    append(f, llc);
    return f;
}

inline Buf dhcp_message(std::uint8_t type, std::string_view host, Addr4 your = {0, 0, 0, 0},
                        bool cookie = true) {
    Buf b{1, 1, 6, 0};
    put32(b, 0x3903F326);
    put16(b, 0);
    put16(b, 0);
    // The resizes move to fixed offsets, zeroing the fields between: 16 for the offered address,
    // 28 for the hardware address and 236 for the cookie. Each must come before anything is
    // appended past its offset.
    b.resize(16, 0);
    b.insert(b.end(), your.begin(), your.end());
    b.resize(28, 0);
    b.insert(b.end(), mac_a.begin(), mac_a.end());
    b.resize(236, 0);
    // Both variants are four bytes, so the options start at offset 240 even when the cookie is
    // wrong.
    append(b, cookie ? Buf{0x63, 0x82, 0x53, 0x63} : Buf{1, 2, 3, 4});
    append(b, Buf{53, 1, type});
    if (!host.empty()) {
        b.push_back(12);
        b.push_back(static_cast<std::uint8_t>(host.size()));
        append(b, host);
    }
    b.push_back(255);
    return b;
}

inline Buf arp_request(Addr4 sender, Addr4 target, Mac6 sender_mac = mac_a) {
    Buf b;
    put16(b, 1);
    put16(b, 0x0800);
    b.push_back(6);
    b.push_back(4);
    put16(b, 1);
    b.insert(b.end(), sender_mac.begin(), sender_mac.end());
    b.insert(b.end(), sender.begin(), sender.end());
    // The target's hardware address is what the request asks for, so it stays zero. The sender's
    // appears both here and as the Ethernet source.
    b.resize(b.size() + 6, 0);
    b.insert(b.end(), target.begin(), target.end());
    return ethernet({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, sender_mac, 0x0806, b);
}

}  // namespace corvane::pcap::testing
