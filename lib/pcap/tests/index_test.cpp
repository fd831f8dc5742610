/*
 * Builds indexes from small captures whose frames and times are known and compares records, flows
 * and counters with figures worked out by hand. Frames are assembled in memory, written as a
 * classic pcap file, opened and indexed, so the reader and the index are tested together. Two of
 * the builds get low limits, to show that a ceiling stops the collecting and sets a flag instead
 * of failing. A file cut in the middle of a record likewise gives an index with a mark on it.
 */
#include "pcap/index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frames.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::pcap {
namespace {

using namespace corvane::pcap::testing;
using corvane::testing::TempDir;

// googletest makes a fresh fixture for each test, so the captures of one test are never seen by
// another.
class Index : public ::testing::Test {
protected:
    // Runs the whole path from frames to index. A second call in one test overwrites c.pcap, and
    // the CaptureFile is gone on return, so callers work from the index alone. The checks are
    // EXPECT because ASSERT cannot stand in a function that returns a value.
    CaptureIndex index_of(const std::vector<Rec>& recs, IndexLimits limits = {}) {
        write_file(dir / "c.pcap", pcap_file(recs));
        auto file = CaptureFile::open(dir / "c.pcap");
        EXPECT_TRUE(file);
        auto index = build(*file, limits);
        EXPECT_TRUE(index);
        return std::move(*index);
    }
    TempDir dir;
};

// Base time in microseconds, the unit of a record's second value: t0 + 30'000 is 30 ms later.
constexpr std::uint64_t t0 = 1'700'000'000'000'000ULL;

TEST_F(Index, RecordsTimesBytesAndCeilings) {
    const Buf syn = eth_ip(6, tcp(5000, 80, 1, 0, 0x02, 0));
    // The first record is a cut packet, 1514 bytes on the wire, and the earliest time stands
    // second, so file order and time order differ.
    std::vector<Rec> recs = {
        {syn, t0 + 5, 1514}, {syn, t0}, {arp_request({10, 0, 0, 1}, {10, 0, 0, 2}), t0 + 9}};
    const CaptureIndex ix = index_of(recs);
    ASSERT_EQ(ix.records.size(), 3u);
    // The start is the smallest time, t0 of the second record, not the t0 + 5 that comes first; t0
    // + 9 less t0 gives the duration.
    EXPECT_EQ(ix.first_ts_us, static_cast<std::int64_t>(t0));
    EXPECT_EQ(ix.duration_us(), 9);
    // Lengths on the wire count, not captured ones: 1514 for the cut packet, then one whole SYN
    // and one ARP frame.
    EXPECT_EQ(ix.total_bytes, 1514 + 2 * syn.size() + 0 + recs[2].data.size() - syn.size());
    EXPECT_EQ(ix.snapped_packets, 1u);
    // Records are packed: fields are read by value (unary +), never bound by reference.
    const PacketRecord& r = ix.records[0];
    // The classic file header takes 24 bytes, so the first record begins there.
    EXPECT_EQ(+r.offset, 24u);
    EXPECT_EQ(+r.origlen, 1514u);
    EXPECT_EQ(+r.src_port, 5000);
    EXPECT_EQ(+r.tcp_flags, 0x02);
    EXPECT_EQ(+r.ip_proto, 6);
    EXPECT_EQ(+r.ttl, 64);
    // A zero window without SYN or FIN is an event; the SYN here is not.
    EXPECT_EQ(+r.tcp_events, 0);
    const PacketRecord& arp = ix.records[2];
    EXPECT_EQ(+arp.src, no_address);
    EXPECT_EQ(+arp.dst, no_address);
    EXPECT_EQ(ix.hierarchy.at(Proto::arp).first, 1u);
    EXPECT_EQ(ix.hierarchy.at(Proto::eth).first, 3u);
    EXPECT_EQ(ix.hierarchy.at(Proto::eth).second, ix.total_bytes);
    EXPECT_FALSE(ix.hierarchy.contains(Proto::data));
    EXPECT_EQ(ix.flows.size(), 1u);
    // Both SYNs go the same way, so the one flow has them all under direction 0.
    EXPECT_EQ(ix.flows[0].bytes[0], 1514 + syn.size());

    // The first limit caps the records: three packets go in, two are kept.
    const CaptureIndex capped = index_of(recs, {2, 10, 10});
    EXPECT_EQ(capped.records.size(), 2u);
    EXPECT_TRUE(capped.index_truncated);

    const CaptureIndex empty = index_of({});
    EXPECT_TRUE(empty.records.empty());
    EXPECT_EQ(empty.first_ts_us, 0);
    EXPECT_EQ(empty.last_ts_us, 0);
    EXPECT_EQ(empty.duration_us(), 0);
}

TEST_F(Index, ApplicationStatistics) {
    const Buf q = eth_ip(17, udp(40000, 53, dns_query(0x1234, {"www", "example", "com"})));
    const Buf r = eth_ip(17, udp(53, 40000, dns_response(0x1234)), false);
    // No query has the id 0x9999, so this counts as a response but not as an answer; code 3 is
    // NXDOMAIN.
    const Buf lone = eth_ip(17, udp(53, 40000, dns_response(0x9999, 3)), false);
    const Buf unanswered = eth_ip(17, udp(40000, 53, dns_query(0x4444, {"nowhere"})));
    // ICMP type 3 code 4; the last two bytes are the next-hop MTU, 0x0578 = 1400.
    const Buf frag = eth_ip(1, Buf{3, 4, 0, 0, 0, 0, 0x05, 0x78});
    const Buf claim_a = arp_request({10, 0, 0, 7}, {10, 0, 0, 7}, mac_a);
    const Buf claim_b = arp_request({10, 0, 0, 7}, {10, 0, 0, 1}, mac_b);
    const Buf hello = eth_ip(6, tcp(50000, 443, 1, 1, 0x18, 100, tls_client_hello("api.example.net")));
    const Buf get = eth_ip(6, tcp(50001, 80, 1, 1, 0x18, 100,
                                  bytes_of("GET / HTTP/1.1\r\nHost: h.example\r\nCookie: x=1\r\n\r\n")));
    const Buf ok = eth_ip(6, tcp(80, 50001, 1, 1, 0x18, 100, bytes_of("HTTP/1.1 200 OK\r\n\r\n")), false);
    const Buf discover = eth_ip(17, udp(68, 67, dhcp_message(1, "printer")));
    const CaptureIndex ix = index_of({{q, t0},
                                      {r, t0 + 30'000},
                                      {lone, t0 + 1},
                                      {unanswered, t0 + 2},
                                      {frag, t0 + 3},
                                      {frag, t0 + 4},
                                      {claim_a, t0 + 5},
                                      {claim_b, t0 + 6},
                                      {hello, t0 + 7},
                                      {get, t0 + 8},
                                      {ok, t0 + 9},
                                      {discover, t0 + 10}});
    const AppStats& a = ix.app;
    EXPECT_EQ(a.dns_queries, 2u);
    EXPECT_EQ(a.dns_responses, 2u);
    EXPECT_EQ(a.dns_answered, 1u);
    EXPECT_EQ(a.dns_rtt_max_us, 30'000u);
    EXPECT_EQ(a.dns_nxdomain, 1u);
    EXPECT_EQ(a.dns_unanswered, 1u);
    // Query 0x4444 is still open at the end of the file; the build counts it as unanswered and
    // leaves nothing pending.
    EXPECT_TRUE(a.dns_pending.empty());
    EXPECT_EQ(a.icmp.frag_needed, 2u);
    EXPECT_THAT(a.icmp.next_hop_mtus, ::testing::ElementsAre(1400));
    EXPECT_EQ(a.icmp.types.top(1)[0], (std::pair<std::string, std::uint64_t>{"type 3 code 4", 2}));
    EXPECT_EQ(a.arp_claims.at(IpAddr::v4_from(std::array<std::uint8_t, 4>{10, 0, 0, 7}.data())).size(), 2u);
    EXPECT_EQ(a.arp_gratuitous, 1u);
    EXPECT_EQ(a.tls_client_hellos, 1u);
    EXPECT_EQ(a.tls_sni.top(1)[0].first, "api.example.net");
    EXPECT_EQ(a.http.requests, 1u);
    EXPECT_EQ(a.http.credential_requests, 1u);
    EXPECT_EQ(a.http.status_codes.at(200), 1u);
    EXPECT_EQ(a.dhcp_discover, 1u);
    EXPECT_FALSE(ix.app_stats_truncated);

    // With the third limit at 1 the query is counted and the response is not, though both packets
    // still get records.
    const CaptureIndex one = index_of({{q, t0}, {r, t0 + 1}}, {10, 10, 1});
    EXPECT_EQ(one.records.size(), 2u);
    EXPECT_EQ(one.app.dns_queries, 1u);
    EXPECT_EQ(one.app.dns_responses, 0u);
    EXPECT_TRUE(one.app_stats_truncated);
}

TEST_F(Index, OrderingsAndCounters) {
    EXPECT_EQ(flow_sort_from_tag("retransmits"), FlowSort::retransmits);
    EXPECT_EQ(flow_sort_from_tag("Bytes"), std::nullopt);
    EXPECT_EQ(flow_sort_from_tag(" bytes"), std::nullopt);

    // Interned ids are dense and stable while the dictionary grows.
    IpDict dict;
    for (int round = 0; round < 2; ++round)
        for (std::uint32_t i = 0; i < 3'000; ++i) {
            std::array<std::uint8_t, 16> bytes{};
            bytes[0] = 0x20;
            bytes[14] = static_cast<std::uint8_t>(i >> 8);
            bytes[15] = static_cast<std::uint8_t>(i);
            const IpAddr v6 = IpAddr::v6_from(bytes.data());
            const IpAddr v4 = IpAddr::v4_from(bytes.data() + 12);
            ASSERT_EQ(dict.intern(v6), 2 * i);
            ASSERT_EQ(dict.intern(v4), 2 * i + 1);
        }
    EXPECT_EQ(dict.addrs.size(), 6'000u);

    TopCounter counter(3);
    // "b", "a" and "abc" fill the three places, so "ab" is turned away as well, both times. "a"
    // and "b" tie at three and are ordered by key.
    for (const char* key : {"b", "a", "b", "a", "b", "a", "abc", "ab", "ab", "abc", "zz"}) counter.add(key);
    EXPECT_EQ(counter.size(), 3u);  // "zz" came after the ceiling
    const auto top = counter.top(10);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].first, "a");
    EXPECT_EQ(top[1].first, "b");
    EXPECT_EQ(top[2].first, "abc");

    const Buf ab = eth_ip(17, udp(1, 2, Buf(10, 0)));
    const Buf ba = eth_ip(17, udp(2, 1, Buf(10, 0)), false);
    const Buf other = eth_ip(17, udp(3, 4, Buf(10, 0)));
    // The flow of `other` comes first in the file and gets id 0. The pair ab and ba shares id 1,
    // which starts earliest and lasts 10 microseconds against 0.
    const CaptureIndex ix = index_of({{other, t0 + 5}, {ab, t0}, {ba, t0 + 10}});
    const auto talkers = ix.top_talkers(5);
    ASSERT_EQ(talkers.size(), 2u);
    EXPECT_EQ(talkers[0].first.to_string(), "10.0.0.1");
    const auto flows = ix.top_flows(FlowSort::duration, 5);
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(flows[0]->id, 1u);
    EXPECT_EQ(ix.top_flows(FlowSort::start, 5)[0]->id, 1u);
    EXPECT_EQ(ix.top_flows(FlowSort::bytes, 1).size(), 1u);
}

TEST_F(Index, CutFilesAreMarkedNotFailed) {
    Buf file =
        pcap_file({{eth_ip(17, udp(1, 2, Buf(10, 0))), t0}, {eth_ip(17, udp(1, 2, Buf(10, 0))), t0 + 1}});
    // Takes four bytes from the data of the second record; its header stays whole.
    file.resize(file.size() - 4);
    write_file(dir / "cut.pcap", file);
    auto opened = CaptureFile::open(dir / "cut.pcap");
    ASSERT_TRUE(opened);
    auto ix = build(*opened, {});
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->records.size(), 1u);
    EXPECT_TRUE(ix->scan.truncated);
    // The scan ends where the last whole record does: its offset, 16 bytes of record header and
    // its data.
    EXPECT_EQ(ix->scan.end_offset, ix->records[0].offset + 16 + ix->records[0].caplen);
}

}  // namespace
}  // namespace corvane::pcap
