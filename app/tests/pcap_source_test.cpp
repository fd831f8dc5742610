// The agent's capture source over the registry: the two gates, the choice of
// capture, and the text of every query kind on captures opened through the
// registry's own opening path.

#include "app/pcap/capture_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pcap/digest.hpp"
#include "pcap/tests/filter_cases.hpp"
#include "settings_test_support.hpp"

namespace corvane::app::pcap {
namespace {

namespace pt = corvane::pcap::testing;
namespace wire = agent::capture_wire;
using agent::CaptureQueryErrorKind;

// Each test drives one source over a registry that starts empty, with two capture files written to
// the test's folder. Captures reach the registry through open(), and the source shares that
// registry, so it sees what is opened or removed after it was built. ask() expects an answer and
// failure() expects an error. A query without an id needs exactly one open capture, so tests
// remove one capture before they open the next, or name the one they mean.
class PcapSourceTest : public settings::testing::SettingsTest {
protected:
    PcapSourceTest() {
        pt::write_file(dir / "mixed.pcap", pt::pcap_file(pt::mixed_traffic()));
        std::vector<pt::Rec> many;
        // 605 datagrams 200 ms apart: 121 one-second buckets, the last with five.
        for (std::uint64_t i = 0; i < 605; ++i)
            many.push_back(
                {pt::eth_ip(17, pt::udp(5000, 5001, pt::bytes_of("x"))), pt::filter_t0 + i * 200'000});
        pt::write_file(dir / "many.pcap", pt::pcap_file(many));
    }

    // Indexes a file from the test's folder and registers it. On failure the test is marked failed
    // and the id is empty, but the test runs on.
    std::string open(const std::string& name) {
        auto capture = open_and_index((dir / name).string());
        EXPECT_TRUE(capture) << (capture ? "" : capture.error());
        if (!capture) return "";
        // The id is copied out first because the next line moves the capture into the registry.
        std::string id = capture->id;
        state->insert(std::move(*capture));
        return id;
    }

    agent::CaptureAnswer ask(const agent::CaptureQueryKind& kind,
                             std::optional<std::string> id = std::nullopt) {
        auto answer = source.query(id, kind);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().message());
        // A failed query yields a default answer, so the caller's comparisons fail one by one
        // instead of reading a value that isn't there.
        return answer.value_or(agent::CaptureAnswer{});
    }

    std::string failure(const agent::CaptureQueryKind& kind, std::optional<std::string> id = std::nullopt) {
        auto answer = source.query(id, kind);
        EXPECT_FALSE(answer);
        // A query that wrongly succeeds returns a text that matches no expected message, so the
        // caller's comparison fails as well.
        return answer ? "(answered)" : answer.error().message();
    }

    // Must stay declared above the source, which is initialised from it; members are built in
    // declaration order.
    std::shared_ptr<PcapState> state = std::make_shared<PcapState>();
    PcapCaptureSource source{state};
};

TEST_F(PcapSourceTest, BothGatesCloseEverything) {
    // With a capture open, an empty list can only come from the gates.
    open("mixed.pcap");
    const std::string off = "the assistant's access to packet captures is disabled on this installation";
    for (const auto& [enabled, access] : std::vector<std::pair<std::string, std::string>>{
             {"on", "off"}, {"off", "on"}, {"off", "off"}, {"0", ""}}) {
        env.set("CORVANE_PCAP_ENABLED", enabled);
        env.set("CORVANE_PCAP_AGENT_ACCESS", access);
        EXPECT_TRUE(source.list().empty()) << enabled << "/" << access;
        EXPECT_EQ(failure(wire::List{}), off);
        EXPECT_EQ(failure(wire::Overview{}), off);
    }
    // The same source object answers again, so the gates are read at each call and not when it is
    // built. A blank access value does not close its gate.
    env.set("CORVANE_PCAP_ENABLED", "yes");
    env.set("CORVANE_PCAP_AGENT_ACCESS", " ");
    EXPECT_EQ(source.list().size(), 1u);
}

TEST_F(PcapSourceTest, ListAndTheChoiceOfCapture) {
    EXPECT_EQ(ask(wire::List{}).text, "No packet captures are open.");
    // With nothing open, listing is still an answer, while a query that needs a capture is an
    // error.
    EXPECT_EQ(failure(wire::Overview{}), "no captures are open");
    const auto first = open("mixed.pcap");
    const auto second = open("many.pcap");
    // Listing takes no notice of the id: this one names no capture and still gets the whole list.
    const auto list = ask(wire::List{}, "ignored");
    // Sizes use decimal units: each datagram in the second file is a 43-byte frame (14 Ethernet,
    // 20 IPv4, 8 UDP, 1 payload), and 605 × 43 = 26,015 bytes reads 26.02 KB.
    EXPECT_EQ(list.text, "OPEN CAPTURES\n  " + first + "  mixed.pcap  13 packets  1.00 KB  00:00:07.000\n  " +
                             second + "  many.pcap  605 packets  26.02 KB  00:02:00.800\n");
    EXPECT_FALSE(list.total_matched);
    // The source doesn't pick one of several captures; the error gives each id with its file name,
    // so the caller can repeat the query with one.
    EXPECT_EQ(failure(wire::Overview{}), "several captures are open — name one with capture_id: " + first +
                                             " (mixed.pcap), " + second + " (many.pcap)");
    EXPECT_EQ(failure(wire::Overview{}, "nope"), "no capture is open with id `nope`");
    const auto capture = state->get(first);
    EXPECT_EQ(ask(wire::Overview{}, first).text,
              corvane::pcap::render(capture->index, capture->findings, corvane::pcap::DigestLimits{}));
    // Once a single capture is left, the query that failed above needs no id.
    state->remove(second);
    EXPECT_EQ(ask(wire::Overview{}).text.substr(0, 20), "CAPTURE  mixed.pcap\n");
}

TEST_F(PcapSourceTest, PacketsPagesAndLimits) {
    open("mixed.pcap");
    // The arguments are filter, offset and limit. Offset 1 skips the first match, packet 1, so the
    // page holds packets 2 and 3.
    const auto page = ask(wire::Packets{"tcp", 1, 2});
    EXPECT_EQ(page.text,
              "#      time              source → destination                  proto  bytes  info\n"
              "2      22:13:20.500              10.0.0.2 → 10.0.0.1              tcp        54  443 → 51000 "
              "[SYN, ACK] Seq=500 Ack=101 Win=65160 Len=0\n"
              "3      22:13:21.000              10.0.0.1 → 10.0.0.2              tls       130  Client Hello "
              "(SNI=api.example.net)\n"
              "\n"
              "[showing 2 of 7 matching packets — raise `offset` to page through]\n");
    // The total counts what the filter matched, not what the page shows.
    EXPECT_EQ(page.total_matched, 7u);
    EXPECT_TRUE(page.truncated);
    const auto last = ask(wire::Packets{"tcp", 6, 5});
    EXPECT_EQ(last.text,
              "#      time              source → destination                  proto  bytes  info\n"
              "12     22:13:25.500              10.0.0.2 → 10.0.0.1              tcp        54  22 → 50200 "
              "[ACK, FIN] Seq=9 Ack=9 Win=4096 Len=0\n"
              "\n"
              "[showing 1 of 7 matching packets — raise `offset` to page through]\n");
    // Still truncated though no match follows: offset 6 leaves only the seventh, and the flag
    // tells that the text lacks some of the matches, not that more pages are ahead.
    EXPECT_TRUE(last.truncated);
    // An offset past the last match is no error; the header and the note come back without rows.
    const auto beyond = ask(wire::Packets{"tcp", 9, 5});
    EXPECT_EQ(beyond.text,
              "#      time              source → destination                  proto  bytes  info\n"
              "\n"
              "[showing 0 of 7 matching packets — raise `offset` to page through]\n");
    // The port matches as source or destination, so both query and response appear. With every
    // match shown there is no closing note.
    const auto whole = ask(wire::Packets{"udp.port == 53", 0, 100});
    EXPECT_EQ(whole.text,
              "#      time              source → destination                  proto  bytes  info\n"
              "6      22:13:22.500              10.0.0.1 → 192.168.1.53          dns        75  Standard "
              "query 0x1234 A www.example.com\n"
              "7      22:13:23.000          192.168.1.53 → 10.0.0.1              dns       121  Standard "
              "response 0x1234 A www.example.com  A 192.0.2.10 CNAME www.example.com\n");
    EXPECT_FALSE(whole.truncated);
    EXPECT_EQ(failure(wire::Packets{"tcp.prot == 1", 0, 10}),
              "filter error: unknown field `tcp.prot` — did you mean `tcp.port`? (at character 1)");
    state->remove(state->open_in_order()[0]->id);

    open("many.pcap");
    auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    // A limit of 0 is raised to 1: header, one row, blank line and note make four lines.
    EXPECT_EQ(lines(ask(wire::Packets{std::nullopt, 0, 0}).text), 1 + 1 + 2);
    // A limit above 500 is cut to 500, which shows here because the file holds 605 packets.
    EXPECT_EQ(lines(ask(wire::Packets{std::nullopt, 0, 10'000}).text), 1 + 500 + 2);
}

TEST_F(PcapSourceTest, ConversationsFlowsAndOnePacket) {
    open("mixed.pcap");
    // An unknown sort name falls back to bytes, largest first, instead of failing.
    const auto flows = ask(wire::Conversations{"no-such-sort", 2});
    EXPECT_EQ(flows.text, ask(wire::Conversations{"bytes", 2}).text);
    EXPECT_EQ(
        flows.text,
        "flow   endpoints                                      proto  bytes    pkts   rtt_p50  retx   rst\n"
        "f0     10.0.0.1:51000 ↔ 10.0.0.2:443                 tcp       238 B       3  500.0ms   0.0%     0\n"
        "f1     10.0.0.1:50001 ↔ 192.168.1.9:80               tcp       220 B       2  500.0ms   0.0%     0\n"
        "\n"
        "[showing 2 of 8 conversations]\n");
    // The handshake time runs from the SYN at 20.000 to the SYN-ACK at 20.500. The 184 bytes sent
    // are the 54-byte SYN plus the 130-byte Client Hello.
    EXPECT_EQ(ask(wire::Flow{0}).text,
              "FLOW f0  10.0.0.1:51000 ↔ 10.0.0.2:443\n"
              "  proto=tcp  packets=3 (2 → / 1 ←)  bytes=238 B (184 B → / 54 B ←)  duration=00:00:01.000\n"
              "  handshake=500.0ms  syn=true syn_ack=true fin=false\n"
              "  retransmits=0 (0.00%)  dup_acks=0  out_of_order=0  resets=0  zero_windows=0 (longest stall "
              "00:00:00.000)\n"
              "  rtt p50=500.0ms p95=500.0ms\n");
    // The SYN of 2001:db8::1 that drew nothing back, and a flow without a SYN.
    EXPECT_EQ(ask(wire::Flow{5}).text,
              "FLOW f5  2001:db8::1:50100 ↔ 2001:db8::2:22\n"
              "  proto=tcp  packets=1 (1 → / 0 ←)  bytes=74 B (74 B → / 0 B ←)  duration=00:00:00.000\n"
              "  handshake=-  syn=true syn_ack=false fin=false\n"
              "  retransmits=0 (0.00%)  dup_acks=0  out_of_order=0  resets=0  zero_windows=0 (longest stall "
              "00:00:00.000)\n"
              "  VERDICT: no reply at all — a dropped SYN, a black-holed route, or a silently-discarding "
              "firewall.\n");
    // The verdict needs a SYN that got no reply; a flow seen without its SYN gets none.
    EXPECT_THAT(ask(wire::Flow{6}).text, ::testing::Not(::testing::HasSubstr("VERDICT")));
    EXPECT_EQ(failure(wire::Flow{99}), "no conversation with id f99");
    // Packets are numbered from 1, and field values print in decimal: eth.type 2048 is 0x0800,
    // ip.id 4660 is 0x1234.
    EXPECT_EQ(ask(wire::Packet{1}).text,
              "PACKET 1\n"
              "  Ethernet II  00:1b:21:0a:0b:0c → 00:1b:21:0d:0e:0f\n"
              "    eth.src = 00:1b:21:0a:0b:0c\n"
              "    eth.dst = 00:1b:21:0d:0e:0f\n"
              "    eth.type = 2048\n"
              "    eth.dst.broadcast = 0\n"
              "    eth.dst.multicast = 0\n"
              "  IPv4  10.0.0.1 → 10.0.0.2\n"
              "    ip.src = 10.0.0.1\n"
              "    ip.dst = 10.0.0.2\n"
              "    ip.ttl = 64\n"
              "    ip.proto = 6\n"
              "    ip.len = 40\n"
              "    ip.id = 4660\n"
              "    ip.flags.df = 1\n"
              "    ip.flags.mf = 0\n"
              "    ip.fragmented = 0\n"
              "  TCP  51000 → 443\n"
              "    tcp.srcport = 51000\n"
              "    tcp.dstport = 443\n"
              "    tcp.seq = 100\n"
              "    tcp.ack = 0\n"
              "    tcp.window = 64240\n"
              "    tcp.len = 0\n"
              "    tcp.flags.fin = 0\n"
              "    tcp.flags.syn = 1\n"
              "    tcp.flags.reset = 0\n"
              "    tcp.flags.push = 0\n"
              "    tcp.flags.ack = 0\n"
              "    tcp.flags.urg = 0\n"
              "  (packet payload is not available through this tool)\n");
    // The capture has 13 packets, so 14 is the first number out of range.
    EXPECT_EQ(failure(wire::Packet{14}), "packet 14 is not in this capture");
}

TEST_F(PcapSourceTest, FindingsAndTimeline) {
    open("mixed.pcap");
    EXPECT_EQ(ask(wire::Findings{"HIGH", 100}).text,
              "[high] 1 connection attempt(s) got no reply at all: 2001:db8::1:50100 ↔ 2001:db8::2:22. "
              "Nothing answered — a dropped SYN, a black-holed route, or a silently-discarding firewall.\n"
              "      filter: tcp.flags.syn == 1 and tcp.flags.ack == 0\n");
    // A lower severity still lets the high finding through, and a limit of 0 still gives one
    // entry.
    EXPECT_EQ(ask(wire::Findings{"med", 0}).text,
              "[high] 1 connection attempt(s) got no reply at all: 2001:db8::1:50100 ↔ 2001:db8::2:22. "
              "Nothing answered — a dropped SYN, a black-holed route, or a silently-discarding firewall.\n"
              "      filter: tcp.flags.syn == 1 and tcp.flags.ack == 0\n");
    // Offsets count from the start of the capture, not from the first match: the first UDP packet
    // is at 2.5 s. Times without a match get no row.
    const auto timeline = ask(wire::Timeline{0, "udp"});
    EXPECT_EQ(timeline.text,
              "TIMELINE  bucket=0ms\n"
              "  offset    packets    bytes\n"
              "  00:00:02.500         1       75 B\n"
              "  00:00:03.000         1      121 B\n"
              "  00:00:04.500         1       90 B\n"
              "  00:00:07.000         1       47 B\n");
    state->remove(state->open_in_order()[0]->id);

    open("many.pcap");
    const auto cut = ask(wire::Timeline{1000, std::nullopt});
    // Two heading lines, the 120 buckets kept, then a blank line and the note; the total still
    // says 121.
    EXPECT_EQ(std::count(cut.text.begin(), cut.text.end(), '\n'), 2 + 120 + 2);
    EXPECT_THAT(cut.text, ::testing::EndsWith("\n\n[showing 120 of 121 buckets — use a larger bucket_ms]\n"));
    EXPECT_EQ(cut.total_matched, 121u);
    EXPECT_TRUE(cut.truncated);
    // Exactly at the cap: 600 packets at five a second fill 120 buckets, so nothing is cut and no
    // note follows.
    const auto exact = ask(wire::Timeline{1000, "frame.number <= 600"});
    EXPECT_EQ(std::count(exact.text.begin(), exact.text.end(), '\n'), 2 + 120);
    EXPECT_FALSE(exact.truncated);
    // The position is that of the last character, the operator left without a value, counted from
    // 1.
    EXPECT_EQ(failure(wire::Timeline{1000, "frame.len >"}),
              "filter error: the filter ends where a value was expected (at character 11)");
}

}  // namespace
}  // namespace corvane::app::pcap
