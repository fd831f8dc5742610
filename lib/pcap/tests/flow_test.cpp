/*
 * Checks the flow table by feeding it hand-made packet summaries and reading back its flows,
 * per-direction TCP state and counters. The helpers fix one pair of endpoints, so most cases vary
 * little beyond flags, sequence numbers, lengths, windows and times. An observe call returns the
 * flow's index and the events it raised, and both depend on the packets before it, so the order of
 * steps matters. Index 0 of a flow's counters is traffic sent by key.a, the lower address, and
 * index 1 traffic from key.b, whichever side spoke first. The last test indexes a capture file and
 * compares the result with tshark's tables.
 */
#include "pcap/flow.hpp"

#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_builder.hpp"
#include "pcap/index.hpp"
#include "peers.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::pcap {
namespace {

using namespace corvane::pcap::testing;
using corvane::testing::TempDir;

// The last octet decides how these addresses sort, and with it which side becomes key.a. The
// temporary array lives until the full expression ends, so the pointer is valid for the whole
// call.
IpAddr v4(std::uint8_t last) {
    return IpAddr::v4_from(std::array<std::uint8_t, 4>{10, 0, 0, last}.data());
}

// A TCP segment from 10.0.0.1:5000 (forward) or 10.0.0.2:80.
PacketSummary seg(bool forward, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::uint32_t len,
                  std::uint16_t window = 1000) {
    PacketSummary s;
    s.src_ip = forward ? v4(1) : v4(2);
    s.dst_ip = forward ? v4(2) : v4(1);
    s.src_port = forward ? 5000 : 80;
    s.dst_port = forward ? 80 : 5000;
    s.ip_proto = 6;
    s.tcp_flags = flags;
    s.tcp_seq = seq;
    s.tcp_ack = ack;
    s.payload_len = len;
    s.tcp_window = window;
    return s;
}

constexpr std::uint8_t SYN = 0x02, ACK = 0x10, FIN = 0x01, RST = 0x04;

TEST(FlowTable, KeysNormaliseAndRender) {
    FlowTable table(10);
    PacketSummary back = seg(false, ACK, 0, 0, 0);
    EXPECT_EQ(table.observe(back, 1, 60).flow, 0u);
    EXPECT_EQ(table.observe(seg(true, ACK, 0, 0, 0), 2, 60).flow, 0u);
    const Flow& f = table.flows[0];
    EXPECT_EQ(f.key.a.addr, v4(1));
    EXPECT_EQ(f.key.a.port, 5000);
    EXPECT_EQ(f.packets[1], 1u);
    EXPECT_EQ(f.packets[0], 1u);
    EXPECT_EQ(f.key.render(), "10.0.0.1:5000 \u2194 10.0.0.2:80");
    EXPECT_EQ(f.key.kind(), "tcp");

    PacketSummary icmp;
    icmp.src_ip = v4(9);
    icmp.dst_ip = v4(3);
    icmp.ip_proto = 1;
    table.observe(icmp, 3, 98);
    EXPECT_EQ(table.flows[1].key.render(), "10.0.0.3 \u2194 10.0.0.9");
    EXPECT_EQ(table.flows[1].key.kind(), "icmp");

    // One IPv6 and one IPv4 address in the same summary pin the order between families: IPv4 sorts
    // first, so ::1 ends up in key.b although it is the source and numerically tiny.
    PacketSummary mixed;
    const std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    mixed.src_ip = IpAddr::v6_from(one.data());
    mixed.dst_ip = v4(200);
    mixed.ip_proto = 17;
    table.observe(mixed, 4, 80);
    EXPECT_TRUE(table.flows[2].key.b.addr.v6);

    PacketSummary arp;  // no addresses: no flow, nothing counted
    EXPECT_EQ(table.observe(arp, 5, 42).flow, std::nullopt);
    EXPECT_EQ(table.unattributed_packets, 0u);
}

// One packet of a scripted conversation. All members but the last are inputs to observe; times are
// in microseconds.
struct Step {
    bool forward;
    std::uint8_t flags;
    std::uint32_t seq, ack, len;
    std::uint16_t window;
    std::int64_t time;
    // The exact event mask observe must return for this packet; 0 means that no event may be
    // raised.
    std::uint8_t events;
};

TEST(FlowTable, TcpEdgeCases) {
    // Sixteen below 2^32, so a segment of 0x20 bytes starting here ends at 0x10 after the wrap.
    constexpr std::uint32_t near_wrap = 0xFFFFFFF0u;
    struct Case {
        std::string name;
        std::vector<Step> steps;
        // Runs once after the last step, for totals and state that the event mask of a single
        // packet does not show.
        std::function<void(const FlowTable&, const Flow&)> check;
    };
    const std::vector<Case> cases = {
        {"handshake-and-rtt",
         {{true, SYN, 100, 0, 0, 1000, 0, 0},
          {false, SYN | ACK, 500, 101, 0, 1000, 30, 0},
          {true, ACK, 101, 501, 0, 1000, 40, 0}},
         [](const FlowTable&, const Flow& f) {
             // The SYN takes one sequence number, so the SYN-ACK's 101 acknowledges the SYN at
             // 100. Sent at 0 and answered at 30, it gives 30; the final ACK at 40 adds nothing.
             EXPECT_TRUE(f.syn && f.syn_ack);
             EXPECT_EQ(f.handshake_rtt_us, 30);
             // A SYN-ACK is not tracked as outstanding: only the SYN gives a sample.
             EXPECT_THAT(f.rtt_samples_us, ::testing::ElementsAre(30));
         }},
        {"retransmission-samples-the-resend",
         {{true, ACK, 1, 1, 100, 1000, 0, 0},
          {true, ACK, 1, 1, 100, 1000, 50, tcp_event::retransmission},
          {false, ACK, 1, 101, 0, 1000, 70, 0}},
         [](const FlowTable&, const Flow& f) {
             EXPECT_EQ(f.retransmissions, 1u);
             // The ACK at 70 is measured from the resend at 50, giving 20. Counting from the first
             // transmission at 0 would give 70.
             EXPECT_THAT(f.rtt_samples_us, ::testing::ElementsAre(20));
         }},
        {"out-of-order",
         {{true, ACK, 1, 1, 100, 1000, 0, 0},
          {true, ACK, 301, 1, 100, 1000, 1, tcp_event::out_of_order},
          {true, ACK, 101, 1, 100, 1000, 2, tcp_event::retransmission}},
         [](const FlowTable& t, const Flow& f) {
             EXPECT_EQ(f.out_of_order, 1u);
             // The first segment ends at 101, so 301 leaves a gap and moves next_seq on to 401.
             // The segment at 101 then lies below next_seq and is judged a retransmission, even
             // though it fills the gap, and next_seq must not move back.
             EXPECT_EQ(t.direction(f, 0)->next_seq, 401u);
         }},
        {"sequence-wrap",
         {{true, ACK, near_wrap, 1, 0x20, 1000, 0, 0},
          {true, ACK, 0x10, 1, 0x10, 1000, 1, 0},
          {true, ACK, near_wrap, 1, 0x10, 1000, 2, tcp_event::retransmission},
          {false, ACK, 1, 0x20, 0, 1000, 3, 0}},
         [](const FlowTable& t, const Flow& f) {
             // Sequence numbers have to be compared modulo 2^32. The first segment ends at 0x10
             // and the second at 0x20, so the third, at 0xFFFFFFF0, lies behind them despite its
             // larger value. A plain comparison would misjudge it; the ACK of 0x20 must likewise
             // clear the segments on both sides of the wrap.
             EXPECT_EQ(f.retransmissions, 1u);
             EXPECT_EQ(f.out_of_order, 0u);
             EXPECT_TRUE(t.direction(f, 0)->unacked.empty());
         }},
        {"dup-ack-only-after-data",
         {{false, ACK, 1, 1, 0, 1000, 0, 0},
          {false, ACK, 1, 1, 0, 1000, 1, 0},
          {true, ACK, 1, 1, 10, 1000, 2, 0},
          {false, ACK, 1, 1, 0, 1000, 3, tcp_event::duplicate_ack}},
         [](const FlowTable&, const Flow& f) { EXPECT_EQ(f.dup_acks, 1u); }},
        {"zero-window-stall",
         {{true, ACK, 1, 1, 0, 0, 0, tcp_event::zero_window},
          {true, SYN, 1, 1, 0, 0, 1'000'000, 0},
          {true, FIN | ACK, 1, 1, 0, 0, 2'000'000, 0},
          {true, ACK, 1, 1, 0, 0, 3'000'000, tcp_event::zero_window},
          {true, ACK, 1, 1, 0, 500, 4'000'000, 0},
          {true, ACK, 1, 1, 0, 0, 5'000'000, tcp_event::zero_window}},
         [](const FlowTable&, const Flow& f) {
             // The zero windows at 0, 3 and 5 seconds count. Those on the SYN and the FIN raise no
             // event and do not end the stall. The stall runs from the first zero window to the
             // last one before the window reopens, 0 to 3 seconds, so the reopening at 4 seconds
             // does not lengthen it. The one at 5 seconds starts a new stall of no length.
             EXPECT_EQ(f.zero_windows, 3u);
             EXPECT_EQ(f.longest_zero_window_us, 3'000'000);
         }},
        {"reset",
         {{true, RST | FIN, 1, 0, 0, 0, 0, tcp_event::reset}},
         [](const FlowTable&, const Flow& f) {
             // The event mask holds the reset alone: a FIN on the same segment is still recorded,
             // but its window of 0 is not taken for a stall.
             EXPECT_EQ(f.resets, 1u);
             EXPECT_TRUE(f.fin);
             EXPECT_EQ(f.zero_windows, 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new table for each case keeps sequence state and counters from leaking into the next
        // one.
        FlowTable table(4);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const auto seen =
                table.observe(seg(s.forward, s.flags, s.seq, s.ack, s.len, s.window), s.time, 60 + s.len);
            EXPECT_EQ(seen.events, s.events) << "step " << i;
        }
        // A fatal check, because the next line indexes flows[0].
        ASSERT_EQ(table.flows.size(), 1u);
        c.check(table, table.flows[0]);
    }
}

// Many more conversations than the index starts with: each is found again
// after the index grew, whichever way its packets go, and TCP state stays with
// its own flow.
TEST(FlowTable, ManyConversationsSurviveGrowth) {
    FlowTable table(100'000);
    constexpr std::uint32_t count = 5'000;
    auto summary = [](std::uint32_t i, bool forward) {
        PacketSummary s;
        // The two low octets carry i, which makes this address unique for each conversation: 4999
        // is 0x1387 and becomes 10.1.19.135. The ports are fixed and the peer repeats every seven,
        // so lookups rest on this address.
        const IpAddr a =
            IpAddr::v4_from(std::array<std::uint8_t, 4>{10, 1, std::uint8_t(i >> 8), std::uint8_t(i)}.data());
        const IpAddr b = IpAddr::v4_from(std::array<std::uint8_t, 4>{192, 0, 2, std::uint8_t(i % 7)}.data());
        s.src_ip = forward ? a : b;
        s.dst_ip = forward ? b : a;
        s.src_port = forward ? 40000 : 443;
        s.dst_port = forward ? 443 : 40000;
        // Odd numbers are TCP and even ones UDP. The TCP fields are filled in for both, so the
        // check further down also shows that UDP flows get no direction state.
        s.ip_proto = i % 2 ? 6 : 17;
        s.tcp_flags = 0x10;
        s.tcp_seq = i;
        s.payload_len = i % 2 ? 10 : 0;
        return s;
    };
    for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(table.observe(summary(i, true), i, 60).flow, i);
    // Walks back from 4999 to 0 with the decrement inside the condition, since an unsigned i >= 0
    // would never turn false. The packets now travel the other way and must find the flow numbers
    // given out in the first pass.
    for (std::uint32_t i = count; i-- > 0;)
        EXPECT_EQ(table.observe(summary(i, false), count + i, 60).flow, i);
    ASSERT_EQ(table.flows.size(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const Flow& f = table.flows[i];
        EXPECT_EQ(f.packets[0] + f.packets[1], 2u) << i;
        const DirState* sent = table.direction(f, 0);  // from 10.1.x.y, the lower address
        if (i % 2) {
            ASSERT_NE(sent, nullptr);
            // The segment started at i and carried ten bytes. The reply used the same sequence
            // number, but belongs to the other direction's state.
            EXPECT_EQ(sent->next_seq, i + 10) << i;
        } else {
            EXPECT_EQ(sent, nullptr);
        }
    }
}

TEST(FlowTable, ListsAreBounded) {
    FlowTable table(4);
    // 70 data segments: only 64 are tracked, judgement goes on.
    for (std::uint32_t i = 0; i < 70; ++i) table.observe(seg(true, ACK, 1 + i * 10, 1, 10), i, 70);
    // Repeats the first segment when the list is already full. It is still recognised as a
    // retransmission, because 1 lies far below the 701 reached by the 70 segments.
    table.observe(seg(true, ACK, 1, 1, 10), 70, 70);
    EXPECT_EQ(table.direction(table.flows[0], 0)->unacked.size(), Flow::max_unacked);
    EXPECT_EQ(table.flows[0].retransmissions, 1u);
    // A SYN flood on one 5-tuple stays within the same bound, the first SYN kept.
    FlowTable flood(4);
    for (std::uint32_t i = 0; i < 10'000; ++i) flood.observe(seg(true, SYN, i * 7919, 0, 0), 100 + i, 60);
    EXPECT_EQ(flood.direction(flood.flows[0], 0)->unacked.size(), Flow::max_unacked);
    // Acknowledges 1, which fits only the first SYN, sent with sequence number 0 at time 100. The
    // result of 19,900 shows that a full list drops newcomers rather than that oldest entry.
    flood.observe(seg(false, SYN | ACK, 9, 1, 0), 20'000, 60);
    EXPECT_EQ(flood.flows[0].handshake_rtt_us, 20'000 - 100);
    // 300 acknowledged segments give at most 256 samples.
    FlowTable many(4);
    for (std::uint32_t i = 0; i < 300; ++i) {
        many.observe(seg(true, ACK, 1 + i * 10, 1, 10), 2 * i, 70);
        // Acknowledges exactly the segment just sent, one microsecond later, so each round could
        // yield a sample and the list never holds more than one outstanding segment.
        many.observe(seg(false, ACK, 1, 11 + i * 10, 0), 2 * i + 1, 60);
    }
    EXPECT_EQ(many.flows[0].rtt_samples_us.size(), Flow::max_rtt_samples);
    // With room for two conversations, a third one's packets are unattributed.
    FlowTable two(2);
    for (std::uint8_t host = 1; host <= 3; ++host) {
        PacketSummary s = seg(true, ACK, 0, 0, 0);
        s.dst_ip = v4(static_cast<std::uint8_t>(100 + host));
        two.observe(s, host, 100);
        two.observe(s, host, 100);
    }
    EXPECT_EQ(two.flows.size(), 2u);
    EXPECT_EQ(two.unattributed_packets, 2u);
    EXPECT_EQ(two.unattributed_bytes, 200u);
    // A full table still counts packets for the conversations it already holds.
    EXPECT_EQ(two.flows[1].packets[0], 2u);
}

TEST(FlowTable, RttPercentile) {
    Flow f;
    EXPECT_EQ(f.rtt_percentile(0.5), std::nullopt);
    // Left unsorted on purpose of the check: the percentile goes by rank. With an even count, 0.5
    // takes the upper of the middle pair, 30, without interpolating. A fraction above 1 gives no
    // value, while a negative one gives the smallest sample.
    f.rtt_samples_us = {40, 10, 30, 20};
    EXPECT_EQ(f.rtt_percentile(0.5), 30);
    EXPECT_EQ(f.rtt_percentile(0.0), 10);
    EXPECT_EQ(f.rtt_percentile(1.5), std::nullopt);
    EXPECT_EQ(f.rtt_percentile(-1.0), 10);
}

// Per-conversation packets and bytes equal tshark's conversation tables, and
// the talkers its IP endpoints.
TEST(FlowTable, ConversationsAndTalkersAgreeWithTshark) {
    if (!have_tool("tshark")) GTEST_SKIP() << "tshark is not installed";
    TempDir dir;
    std::vector<Rec> recs;
    std::uint64_t t = 1'700'000'000'000'000ULL;
    for (std::uint32_t i = 0; i < 40; ++i) {
        // Four client ports make four TCP conversations. The payload lengths below cycle through
        // different values, including zero, so the two directions differ in bytes.
        const std::uint16_t client = static_cast<std::uint16_t>(40000 + i % 4);
        recs.push_back({eth_ip(6, tcp(client, 443, i, 0, 0x18, 100, Buf(i % 7 * 13, 'a')), true), t += 1000});
        recs.push_back({eth_ip(6, tcp(443, client, i, 0, 0x10, 100, Buf(i % 5, 'b')), false), t += 1000});
        if (i % 3 == 0) recs.push_back({eth_ip(17, udp(53000 + i % 2, 53, Buf(20 + i, 'q'))), t += 1000});
        if (i % 4 == 0) recs.push_back({eth_ip(1, Buf{8, 0, 0, 0, 0, 1, 0, 1}), t += 1000});
    }
    recs.push_back(
        {ethernet(mac_b, mac_a, 0x0800, ipv4({192, 168, 1, 5}, {10, 0, 0, 1}, 17, udp(7, 7, Buf(5, 0)))),
         t += 1000, 900});
    write_file(dir / "conv.pcap", pcap_file(recs));

    auto file = CaptureFile::open(dir / "conv.pcap");
    ASSERT_TRUE(file);
    auto index = build(*file, IndexLimits{});
    ASSERT_TRUE(index) << index.error().message();

    // The -n switch turns name resolution off, so addresses and ports come out as the numbers the
    // patterns expect.
    const RunResult r = run("tshark -n -r " + quoted(dir / "conv.pcap") +
                            " -q -z conv,tcp -z conv,udp -z endpoints,ip 2>/dev/null");
    // Groups 5 and 6 are packets and bytes from the second address to the first, 7 and 8 the
    // reverse, 9 and 10 the totals. Only sizes printed in plain bytes match.
    const std::regex conv(
        R"(^(\S+):(\d+)\s+<->\s+(\S+):(\d+)\s+(\d+) (\d+) bytes\s+(\d+) (\d+) bytes\s+(\d+) (\d+) bytes)");
    const std::regex endpoint(R"(^(\d+\.\d+\.\d+\.\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*$)");
    std::istringstream in(r.out);
    std::string line;
    std::size_t conversations = 0, endpoints = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, conv)) {
            ++conversations;
            // tshark's "->" column counts from its first address to its second.
            const std::string first = m[1].str() + ":" + m[2].str();
            // tshark may put either endpoint first while the key is ordered by address, so both
            // arrangements are accepted.
            const auto flow = std::find_if(index->flows.begin(), index->flows.end(), [&](const Flow& f) {
                const std::string a = f.key.a.addr.to_string() + ":" + std::to_string(f.key.a.port);
                const std::string b = f.key.b.addr.to_string() + ":" + std::to_string(f.key.b.port);
                const std::string second = m[3].str() + ":" + m[4].str();
                return (a == first && b == second) || (b == first && a == second);
            });
            ASSERT_NE(flow, index->flows.end()) << line;
            const std::string a = flow->key.a.addr.to_string() + ":" + std::to_string(flow->key.a.port);
            const int from_first = a == first ? 0 : 1;
            EXPECT_EQ(flow->packets[from_first], std::stoull(m[7])) << line;
            EXPECT_EQ(flow->bytes[from_first], std::stoull(m[8])) << line;
            EXPECT_EQ(flow->packets[1 - from_first], std::stoull(m[5])) << line;
            EXPECT_EQ(flow->bytes[1 - from_first], std::stoull(m[6])) << line;
        } else if (std::regex_search(line, m, endpoint)) {
            ++endpoints;
            // Talkers are keyed by position in ips.addrs, so each key has to be turned back into
            // an address before comparing.
            const auto talker = std::find_if(
                index->talkers.begin(), index->talkers.end(),
                [&](const auto& entry) { return index->ips.addrs[entry.first].to_string() == m[1].str(); });
            ASSERT_NE(talker, index->talkers.end()) << line;
            const Talker& tk = talker->second;
            EXPECT_EQ(tk.tx_packets + tk.rx_packets, std::stoull(m[2])) << line;
            EXPECT_EQ(tk.tx_bytes + tk.rx_bytes, std::stoull(m[3])) << line;
            EXPECT_EQ(tk.tx_packets, std::stoull(m[4])) << line;
            EXPECT_EQ(tk.tx_bytes, std::stoull(m[5])) << line;
            EXPECT_EQ(tk.rx_packets, std::stoull(m[6])) << line;
            EXPECT_EQ(tk.rx_bytes, std::stoull(m[7])) << line;
        }
    }
    // Four TCP, two UDP towards port 53 and one more UDP; three addresses.
    EXPECT_EQ(conversations, 7u) << r.out;
    EXPECT_EQ(endpoints, index->talkers.size()) << r.out;
}

}  // namespace
}  // namespace corvane::pcap
