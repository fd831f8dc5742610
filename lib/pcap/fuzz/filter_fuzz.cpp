// Any text as a display filter, compiled and run over a small index of
// everyday packets: compiling never fails uncontrolled, an error points inside
// the text, a filter that needs no dissection selects the same packets from
// the records alone as with each packet's dissection, and asking for a
// dissection only where a term needs one (of the upper layers alone unless a
// link field is read) selects the same packets as handing over each whole.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "../tests/frames.hpp"
#include "pcap/filter.hpp"

using namespace corvane::pcap;
using namespace corvane::pcap::testing;

namespace {

struct Fixture {
    std::vector<Buf> frames;
    std::vector<Dissection> dissections;
    std::vector<Dissection> upper_layers;
    CaptureIndex index;
};

class FixedSource final : public DissectionSource {
public:
    explicit FixedSource(const Dissection& d) : m_dissection(d) {}
    const Dissection* get() override { return &m_dissection; }

private:
    const Dissection& m_dissection;
};

// The records as the index writes them, without a file.
Fixture make_fixture() {
    Fixture f;
    f.frames = {
        eth_ip(6, tcp(51000, 443, 100, 0, 0x02, 64240)),
        eth_ip(6, tcp(443, 51000, 500, 101, 0x12, 0), false),
        eth_ip(6, tcp(51000, 443, 101, 501, 0x18, 502, tls_client_hello("api.example.net"))),
        eth_ip(17, udp(40000, 53, dns_query(0x1234, {"www", "example", "com"}))),
        eth_ip(17, udp(53, 40000, dns_response(0x1234)), false),
        eth_ip(6, tcp(50001, 80, 1, 1, 0x18, 1000, bytes_of("GET / HTTP/1.1\r\nHost: example.org\r\n\r\n"))),
        arp_request({10, 0, 0, 1}, {10, 0, 0, 9}),
        eth_ip(1, Buf{3, 4, 0, 0, 0, 0, 0x05, 0x78, 0x45, 0, 0, 0}),
        lldp_frame(),
        ethernet(mac_b, mac_a, 0x86DD,
                 ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                      {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 17,
                      udp(5353, 5353, dns_query(7, {"printer", "local"})))),
    };
    std::int64_t ts = 1'700'000'000'000'000;
    for (const Buf& frame : f.frames) {
        Packet p = packet_of(frame);
        p.timestamp_us = static_cast<std::uint64_t>(ts);
        const Dissection d = dissect(p, true);
        const PacketSummary& s = d.summary;
        PacketRecord r;
        r.ts_us = ts;
        r.caplen = p.caplen;
        r.origlen = p.origlen + (f.index.records.size() == 2 ? 100 : 0);
        if (s.src_ip) r.src = f.index.ips.intern(*s.src_ip);
        if (s.dst_ip) r.dst = f.index.ips.intern(*s.dst_ip);
        copy_summary(s, r);
        r.tcp_events = s.tcp_window == 0 && (s.protocols & proto_bit(Proto::tcp)) ? 8 : 0;
        f.index.records.push_back(r);
        f.dissections.push_back(d);
        f.upper_layers.push_back(dissect_upper_layers(p));
        ts += 250'000;
    }
    f.index.first_ts_us = f.index.records.front().ts_us;
    f.index.last_ts_us = f.index.records.back().ts_us;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture = make_fixture();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto filter = Filter::compile(text);
    if (!filter) {
        const std::size_t at = filter.error().position();
        if ((size == 0 ? at != 0 : at >= size) || filter.error().text().empty()) std::abort();
        (void)filter.error().message();
        return 0;
    }
    for (std::size_t n = 0; n < fixture.index.records.size(); ++n) {
        const bool full = filter->matches(fixture.index, n, fixture.dissections[n]);
        if (!filter->needs_dissection() && filter->matches_index(fixture.index, n) != full) std::abort();
        FixedSource source(filter->needs_lower_layers() ? fixture.dissections[n] : fixture.upper_layers[n]);
        if (filter->matches(fixture.index, n, source) != full) std::abort();
    }
    return 0;
}
