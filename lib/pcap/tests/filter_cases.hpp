/*
 * Supplies the capture, the filter lists and the tshark runner that filter tests share.
 * mixed_traffic() builds thirteen frames whose position gives the packet number that expected
 * results refer to, so their order and times are part of the contract. The two lists split filters
 * by whether the index alone can answer them. tshark_selects() runs a filter through the external
 * tool and returns frame numbers, ready to be compared with one-based results.
 */
#pragma once

// The shared filter harness: one capture of everyday traffic and the filters
// that tshark must select the same packets for, used by the filter's own tests
// and by the capture commands' tests.

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frames.hpp"

namespace corvane::pcap::testing {

// Microseconds since the Unix epoch, the unit of the record times built from it.
inline constexpr std::uint64_t filter_t0 = 1'700'000'000'000'000ULL;
// A third station beside mac_a and mac_b, so that a filter on an Ethernet address can select a
// proper part of the capture.
inline const Mac6 mac_c{0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
inline const std::array<std::uint8_t, 16> v6_a{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline const std::array<std::uint8_t, 16> v6_b{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// Wraps a payload in IPv4 and Ethernet. The MAC addresses default to the direction from mac_a to
// mac_b and are not derived from the IP addresses, so a reply has to pass both. Here the source
// comes first, whereas ethernet() takes the destination first.
inline Buf frame4(Addr4 src, Addr4 dst, std::uint8_t proto, const Buf& payload, std::uint8_t ttl = 64,
                  Mac6 src_mac = mac_a, Mac6 dst_mac = mac_b) {
    return ethernet(dst_mac, src_mac, 0x0800, ipv4(src, dst, proto, payload, ttl));
}

// One capture of everyday traffic: numbers are 1-based in this order.
inline std::vector<Rec> mixed_traffic() {
    const Addr4 a{10, 0, 0, 1}, b{10, 0, 0, 2}, web{192, 168, 1, 9}, dns{192, 168, 1, 53}, far{172, 16, 5, 5};
    // The length of this request is used again below: the reply acknowledges 1 + get.size(), which
    // keeps the HTTP exchange consistent for sequence analysis.
    const Buf get =
        bytes_of("GET /index.html HTTP/1.1\r\nHost: www.example.org\r\nUser-Agent: probe/1.0\r\n\r\n");
    const Buf ok = bytes_of("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const Buf echo{8, 0, 0xf7, 0xfe, 0, 1, 0, 1};
    // Expected results name these frames by number, so a new frame belongs at the end, and even
    // there it would need the index 12 in the time rule below looked at again.
    const std::vector<Buf> frames = {
        frame4(a, b, 6, tcp(51000, 443, 100, 0, 0x02, 64240)),                      // 1 SYN
        frame4(b, a, 6, tcp(443, 51000, 500, 101, 0x12, 65160), 64, mac_b, mac_a),  // 2 SYN-ACK
        frame4(a, b, 6, tcp(51000, 443, 101, 501, 0x18, 502, tls_client_hello("api.example.net"))),  // 3
        frame4(a, web, 6, tcp(50001, 80, 1, 1, 0x18, 1000, get), 64, mac_a, mac_c),                  // 4 GET
        frame4(web, a, 6, tcp(80, 50001, 1, 1 + get.size(), 0x18, 0, ok), 60, mac_c, mac_a),         // 5 200
        frame4(a, dns, 17, udp(40000, 53, dns_query(0x1234, {"www", "example", "com"}))),            // 6
        frame4(dns, a, 17, udp(53, 40000, dns_response(0x1234)), 64, mac_b, mac_a),                  // 7
        arp_request({10, 0, 0, 1}, {10, 0, 0, 9}),                                                   // 8
        frame4(a, far, 1, echo, 1),                                                                  // 9 ICMP
        frame4(b, web, 17, udp(123, 123, ntp_packet(0x23, 2)), 64, mac_b, mac_c),                    // 10 NTP
        ethernet(mac_b, mac_a, 0x86DD, ipv6(v6_a, v6_b, 6, tcp(50100, 22, 7, 0, 0x02, 1000))),       // 11
        frame4(b, a, 6, tcp(22, 50200, 9, 9, 0x11, 4096), 64, mac_b, mac_a),                         // 12 FIN
        frame4(a, b, 17, udp(5000, 5001, bytes_of("hello")), 0),  // 13 TTL 0
    };
    std::vector<Rec> recs;
    // Frames are half a second apart, and the last one comes a further second late. Packet 12 is
    // at 11 * 0.5 = 5.5 s and packet 13 at 6 + 1 = 7 s, so only the last gap, 1.5 s, exceeds one
    // second.
    for (std::size_t i = 0; i < frames.size(); ++i)
        recs.push_back({frames[i], filter_t0 + i * 500'000 + (i == 12 ? 1'000'000 : 0)});
    return recs;
}

// Each filter answered from the index alone and "(F) and eth.addr", which
// reads every packet's dissection, select the same packets on Ethernet.
struct PathCase {
    std::string filter;
    // False takes the filter out of the comparison with tshark only; the comparison of the two
    // evaluation paths still runs it.
    bool tshark_agrees = true;
};
// A filter belongs here only if it compiles without needing a dissection, which the path test
// asserts for the whole list.
inline const std::vector<PathCase> index_only_filters = {
    {"tcp.port == 443"},
    {"tcp.port != 80"},
    {"tcp.port in {80, 443}"},
    {"tcp.dstport >= 1024"},
    {"tcp.srcport == 443 or udp.srcport == 53"},
    {"udp.port == 53"},
    {"udp.port != 53"},
    {"tcp and not tcp.port == 443"},
    {"not tcp"},
    {"dns or arp"},
    {"icmp"},
    {"ipv6 and tcp"},
    {"eth and not icmp"},
    {"eth and not ipv4", false},
    {"tcp.len > 0"},
    {"frame.len > 100"},
    {"frame.len <= 0x40"},
    {"ip.src == 10.0.0.1"},
    {"ip.addr == 192.168.0.0/16"},
    {"ip.addr != 10.0.0.1 and not ipv6"},
    {"ip.addr != 10.0.0.1", false},
    {"ip.dst in {10.0.0.2, 192.168.1.9}"},
    {"ip.addr == 2001:db8::2", false},
    {"ip.ttl > 60 and not ipv6"},
    {"ip.ttl < 64", false},
    {"ip.proto == 17"},
    {"not ip.src == 10.0.0.1"},
    {"tcp.flags.syn == 1 and tcp.flags.ack == 0"},
    {"tcp.flags.push == 1 && !(tcp.port == 80)"},
    {"tcp.flags.fin == 1 || tcp.flags.syn == 1"},
    {"tcp.analysis.retransmission == 0 and tcp", false},
    {"tcp.window < 1000", false},
};

// Filters that need the dissection, where tshark reads them as we do.
inline const std::vector<std::string> dissected_filters = {
    "eth.addr == 00:1b:21:0a:0b:0c",
    "eth.addr == 02-00-5e-10-20-30",
    "eth.src == 00:1b:21:0d:0e:0f and tcp",
    "eth.dst != 02:00:5e:10:20:30",
    "dns.qry.name == \"www.example.com\"",
    "dns.qry.name contains \"example\"",
    "dns.flags.response == 1",
    "dns.id == 0x1234 and udp.srcport == 53",
    "http.request.method == \"GET\"",
    "http.host contains \"example\" or http.response.code == 200",
    "tls.handshake.type == 1",
    "tls.handshake.extensions_server_name == \"api.example.net\"",
    "icmp.type == 8",
    "arp.opcode == 1",
    "ntp.stratum == 2",
    "not dns.qry.name contains \"example\"",
};

// The frame numbers `tshark -Y` selects; none when tshark fails.
inline std::optional<std::vector<std::uint64_t>> tshark_selects(const std::filesystem::path& file,
                                                                const std::string& text) {
    // The filter goes to the shell inside single quotes. A quote in it is written as '\'' : close,
    // escaped quote, open again.
    std::string escaped;
    for (char c : text) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
    // With -n no names are resolved, and with desegmentation off tshark reads a TCP segment by
    // itself instead of joining it to others. Error output is dropped so that the result holds
    // only numbers.
    const RunResult r = run("tshark -n -o tcp.desegment_tcp_streams:FALSE -r '" + file.string() + "' -Y '" +
                            escaped + "' -T fields -e frame.number 2>/dev/null");
    // No value means that the tool failed; an empty list means that it ran and selected nothing.
    // Callers must tell the two apart, or a failed run would pass as an empty selection.
    if (!r.ok) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    std::istringstream in(r.out);
    for (std::uint64_t n = 0; in >> n;) numbers.push_back(n);
    return numbers;
}

}  // namespace corvane::pcap::testing
