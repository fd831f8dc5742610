// The findings: each rule's exact text, severity and place in the sort on a
// hand-made index, and on real captures every hint selects the packets behind
// its finding, whichever side of the conversation shows the fault.

#include "pcap/findings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frames.hpp"
#include "pcap/filter.hpp"
#include "testing/temp_dir.hpp"

namespace corvane::pcap {
namespace {

using namespace corvane::pcap::testing;
using corvane::testing::TempDir;
using Numbers = std::vector<std::uint64_t>;

IpAddr finding_ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t bytes[4] = {a, b, c, d};
    return IpAddr::v4_from(bytes);
}

Flow finding_flow(std::uint8_t last, std::uint64_t fwd, std::uint64_t rev) {
    Flow f;
    f.key = {6, {finding_ip(10, 0, 0, 1), 40000}, {finding_ip(10, 0, 0, last), 443}};
    f.packets[0] = fwd;
    f.packets[1] = rev;
    return f;
}

// Writes one line per finding in the order given, so comparing the text checks the sort as well as
// the wording. A finding without a filter shows "-", and an empty list gives an empty string,
// which is how a case says that no rule may fire.
std::string listing(const std::vector<Finding>& list) {
    std::string out;
    for (const auto& f : list)
        out += fmt::format("[{}] {} | {} | {}\n", severity_label(f.severity), f.rule, f.message,
                           f.filter.value_or("-"));
    return out;
}

// One row of the table. `arrange` changes a default index, and `expected` is the complete listing,
// not an excerpt, so an extra finding from an unrelated rule fails the case too.
struct RuleCase {
    const char* name;
    std::function<void(CaptureIndex&)> arrange;
    std::string expected;  // as `seen` writes the list
};

// Feeds evaluate() hand-filled indexes, with no capture file or index build involved. In the
// expected lists higher severity comes first, and rules of equal severity follow in name order, so
// a renamed rule can move its line. Changing a message, threshold or hint means changing the
// matching text here.
TEST(Findings, EachRuleItsTextSeverityAndHint) {
    const std::vector<RuleCase> cases = {
        {"nothing", [](CaptureIndex&) {}, ""},
        {"mtu without a recorded hop", [](CaptureIndex& i) { i.app.icmp.frag_needed = 3; },
         "[high] mtu-black-hole | 3 ICMP fragmentation-needed messages. A path MTU is smaller than the "
         "sender is "
         "using and the Don't Fragment bit is set — large transfers will stall while small ones succeed. | "
         "icmp.type == 3 and icmp.code == 4\n"},
        {"mtu lists four hops",
         [](CaptureIndex& i) {
             i.app.icmp.frag_needed = 5;
             // Five hops are recorded but the message names the first four, so 68 must not appear.
             i.app.icmp.next_hop_mtus = {1400, 1300, 1280, 576, 68};
         },
         "[high] mtu-black-hole | 5 ICMP fragmentation-needed messages, next-hop MTU 1400/1300/1280/576. A "
         "path "
         "MTU is smaller than the sender is using and the Don't Fragment bit is set — large transfers will "
         "stall "
         "while small ones succeed. | icmp.type == 3 and icmp.code == 4\n"},
        {"six stalls, one just short",
         [](CaptureIndex& i) {
             const std::int64_t stalls[] = {1'000'000, 3'000'000, 999'999,  2'000'000,
                                            2'000'000, 5'260'000, 1'500'000};
             std::uint8_t last = 2;
             for (auto us : stalls) {
                 Flow f = finding_flow(last++, 5, 5);
                 f.longest_zero_window_us = us;
                 i.flows.push_back(f);
             }
         },
         "[high] tcp-zero-window-stall | 10.0.0.1:40000 ↔ 10.0.0.7:443 stalled for 5.3s on a zero receive "
         "window "
         "— the receiving application stopped reading from its socket. | ip.addr == 10.0.0.1 and ip.addr == "
         "10.0.0.7 and tcp.analysis.zero_window\n"
         "[high] tcp-zero-window-stall | 10.0.0.1:40000 ↔ 10.0.0.3:443 stalled for 3.0s on a zero receive "
         "window "
         "— the receiving application stopped reading from its socket. | ip.addr == 10.0.0.1 and ip.addr == "
         "10.0.0.3 and tcp.analysis.zero_window\n"
         "[high] tcp-zero-window-stall | 10.0.0.1:40000 ↔ 10.0.0.5:443 stalled for 2.0s on a zero receive "
         "window "
         "— the receiving application stopped reading from its socket. | ip.addr == 10.0.0.1 and ip.addr == "
         "10.0.0.5 and tcp.analysis.zero_window\n"
         "[high] tcp-zero-window-stall | 10.0.0.1:40000 ↔ 10.0.0.6:443 stalled for 2.0s on a zero receive "
         "window "
         "— the receiving application stopped reading from its socket. | ip.addr == 10.0.0.1 and ip.addr == "
         "10.0.0.6 and tcp.analysis.zero_window\n"
         "[high] tcp-zero-window-stall | 10.0.0.1:40000 ↔ 10.0.0.8:443 stalled for 1.5s on a zero receive "
         "window "
         "— the receiving application stopped reading from its socket. | ip.addr == 10.0.0.1 and ip.addr == "
         "10.0.0.8 and tcp.analysis.zero_window\n"
         "[med] tcp-zero-window-stall-more | 1 further conversations also stalled on a zero window. | "
         "tcp.analysis.zero_window\n"},
        {"retransmission thresholds",
         [](CaptureIndex& i) {
             // Both directions add up to the packet total: 50 + 50 and 60 + 40 make 100 each,
             // while 99 + 0 falls one short of the size at which a conversation is judged by
             // itself.
             Flow at2 = finding_flow(2, 50, 50), at5 = finding_flow(3, 60, 40),
                  short99 = finding_flow(4, 99, 0);
             // 2 of 100 is exactly 2.0% and gives medium, 5 of 100 is exactly 5.0% and gives high,
             // so both limits are inclusive.
             at2.retransmissions = 2;
             at5.retransmissions = 5;
             // Half of this flow is retransmitted, yet it gets no line of its own because it has
             // only 99 packets. It still counts in the capture-wide rate: 2 + 5 + 50 = 57 of 100 +
             // 100 + 99 = 299, or 19.1%.
             short99.retransmissions = 50;
             i.flows = {at2, at5, short99};
         },
         "[high] tcp-retransmission | 10.0.0.1:40000 ↔ 10.0.0.3:443 retransmitted 5.0% of its packets (5 of "
         "100) "
         "— packet loss or a congested path. | ip.addr == 10.0.0.1 and ip.addr == 10.0.0.3 and "
         "tcp.analysis.retransmission\n"
         "[med] tcp-retransmission | 10.0.0.1:40000 ↔ 10.0.0.2:443 retransmitted 2.0% of its packets (2 of "
         "100) "
         "— packet loss or a congested path. | ip.addr == 10.0.0.1 and ip.addr == 10.0.0.2 and "
         "tcp.analysis.retransmission\n"
         "[med] tcp-retransmission-overall | Capture-wide TCP retransmission rate is 19.1% (57 of 299 TCP "
         "packets). | tcp.analysis.retransmission\n"},
        {"refused and unanswered, by the side the SYN went to",
         [](CaptureIndex& i) {
             // One packet each way plus a reset: the other side did respond, so this is a refusal
             // and not silence.
             Flow refused = finding_flow(2, 1, 1);
             refused.syn = true;
             refused.resets = 1;
             // The higher endpoint opened it and the lower one sent nothing back.
             Flow silent_from_b = finding_flow(3, 0, 3);
             silent_from_b.syn = true;
             // With the SYN from side 1, a reply would be counted in packets[0], which is 0 here.
             // A rule that looked only at packets[1] would take the opener's own 3 packets for an
             // answer and miss this flow.
             silent_from_b.syn_from = 1;
             // Answered without a SYN-ACK and without a reset: neither.
             Flow answered = finding_flow(4, 2, 1);
             answered.syn = true;
             // The lower endpoint's SYNs with packets only in its own direction.
             Flow silent_from_a = finding_flow(5, 2, 0);
             // syn_from stays at its default, which has to mean side 0 for this case to hold: the
             // reply count is then packets[1], 0, and the flow is unanswered.
             silent_from_a.syn = true;
             // The refused flow is first in the index but its finding comes second, since severity
             // outranks flow order. Within the unanswered message the conversations keep the order
             // given here.
             i.flows = {refused, silent_from_b, answered, silent_from_a};
         },
         "[high] tcp-connection-unanswered | 2 connection attempt(s) got no reply at all: 10.0.0.1:40000 ↔ "
         "10.0.0.3:443, 10.0.0.1:40000 ↔ 10.0.0.5:443. Nothing answered — a dropped SYN, a black-holed "
         "route, or "
         "a silently-discarding firewall. | tcp.flags.syn == 1 and tcp.flags.ack == 0\n"
         "[med] tcp-connection-refused | 1 connection attempt(s) were refused with a RST: 10.0.0.1:40000 ↔ "
         "10.0.0.2:443. Something answered and declined — the port is closed or an ACL rejected it. | "
         "tcp.flags.reset == 1\n"},
        {"duplicate address",
         [](CaptureIndex& i) {
             // All five addresses are counted, but only the first four are spelled out, so the one
             // ending in 09 is missing from the message.
             i.app.arp_claims[finding_ip(10, 0, 0, 9)] = {{0, 1, 2, 3, 4, 5},
                                                          {0, 1, 2, 3, 4, 6},
                                                          {0, 1, 2, 3, 4, 7},
                                                          {0, 1, 2, 3, 4, 8},
                                                          {0, 1, 2, 3, 4, 9}};
             // A single claimant is the normal state and must not produce a finding.
             i.app.arp_claims[finding_ip(10, 0, 0, 10)] = {{0, 1, 2, 3, 4, 5}};
         },
         "[high] duplicate-ip-address | 10.0.0.9 is claimed by 5 different MAC addresses (00:01:02:03:04:05, "
         "00:01:02:03:04:06, 00:01:02:03:04:07, 00:01:02:03:04:08). Two hosts share one address; "
         "connectivity will "
         "fail intermittently and asymmetrically. | arp and arp.src.proto_ipv4 == 10.0.0.9\n"},
        {"dns: four failures do not fire, slow at exactly 2 s does not",
         [](CaptureIndex& i) {
             // Four of four responses failed, a rate of 100%, and still nothing fires: the rate
             // alone is not enough, a minimum number of failures is needed too. Four unanswered
             // queries are likewise one short of the five that fire in the next case.
             i.app.dns_responses = 4;
             i.app.dns_nxdomain = 4;
             i.app.dns_unanswered = 4;
             i.app.dns_rtt_max_us = 2'000'000;
             i.app.dns_answered = 4;
         },
         ""},
        {"dns: 5 of 50, unanswered, slow",
         [](CaptureIndex& i) {
             i.app.dns_responses = 50;
             // The failure count is the sum of the three kinds: 3 + 1 + 1 = 5, and 5 of 50 is 10%.
             i.app.dns_nxdomain = 3;
             i.app.dns_servfail = 1;
             i.app.dns_refused = 1;
             // The names are tallied separately from the response codes, so the ×3 and ×1 in the
             // message need not add up to the 5 failures.
             for (int n = 0; n < 3; ++n) i.app.dns_failed_names.add("a.example");
             i.app.dns_failed_names.add("b.example");
             i.app.dns_unanswered = 5;
             // One microsecond over the two-second limit is enough to fire, although the message
             // still prints 2.0s. The mean is the sum divided by the answered count: 10'999 / 2 is
             // about 5'499 µs, printed as 5ms.
             i.app.dns_rtt_max_us = 2'000'001;
             i.app.dns_rtt_sum_us = 10'999;
             i.app.dns_answered = 2;
         },
         "[high] dns-unanswered | 5 DNS queries never received a response (>2s). The resolver is unreachable "
         "or "
         "dropping requests. | dns and dns.flags.response == 0\n"
         "[med] dns-failure-rate | 10% of DNS responses failed (5 of 50): 3 NXDOMAIN, 1 SERVFAIL, 1 REFUSED. "
         "Most "
         "frequent: a.example ×3, b.example ×1 | dns.rcode != 0\n"
         "[low] dns-slow | Slowest DNS response took 2.0s (mean 5ms). | dns.flags.response == 1\n"},
        {"tls, http, icmp",
         [](CaptureIndex& i) {
             i.app.tls_fatal_alerts = 2;
             i.app.tls_alert_descriptions.add("handshake_failure");
             i.app.tls_alert_descriptions.add("handshake_failure");
             // Codes from 500 upward are counted, the same set that the hint's >= 500 selects: 2
             // of 503 and 3 of 600 make 5. The 200s add nothing, and the 15 in the message comes
             // from `responses`, not from adding up this map.
             i.app.http.status_codes = {{200, 10}, {503, 2}, {600, 3}};
             i.app.http.responses = 15;
             i.app.http.credential_requests = 1;
             i.app.icmp.time_exceeded = 10;
         },
         "[high] tls-fatal-alert | 2 fatal TLS alert(s): handshake_failure ×2. The handshake was rejected — "
         "the "
         "named reason is the cause. | tls.alert.level == 2\n"
         "[med] http-cleartext-credentials | 1 cleartext HTTP request(s) carried an Authorization header or "
         "a "
         "session cookie. Corvane redacted the values, but they crossed the wire unencrypted and anyone on "
         "this "
         "segment could read them. | http.request.method\n"
         "[med] http-server-errors | 5 HTTP 5xx responses out of 15 — the server is failing, not the "
         "network. | "
         "http.response.code >= 500\n"
         "[med] icmp-ttl-exceeded | 10 ICMP time-exceeded messages. Either a routing loop is consuming TTL, "
         "or a "
         "traceroute was running during the capture. | icmp.type == 11\n"},
        {"the file and the index",
         [](CaptureIndex& i) {
             // Default records are enough, because the rules in this case use only how many there
             // are. 2 snapped of 101 is 1.98%, printed as 2%.
             i.records.resize(101);
             i.index_truncated = true;
             i.flow_table_truncated = true;
             i.unattributed_packets = 7;
             i.unattributed_bytes = 700;
             i.snapped_packets = 2;
             i.scan.corrupt = true;
             i.scan.end_offset = 4096;
             // One flow holding all 101 packets (60 + 41) triggers the single-conversation
             // finding, and it is also what separates this case from the one below, where 51
             // records without any flow report no IP traffic.
             i.flows = {finding_flow(2, 60, 41)};
         },
         "[med] capture-corrupt | The capture file is damaged after byte 4096. Packets past that point could "
         "not be "
         "read. | -\n"
         "[info] capture-snapped | 2% of packets were truncated by the capture snaplen (2 of 101). "
         "Payload-level "
         "analysis is limited to what was stored. | -\n"
         "[info] flow-table-truncated | The conversation table hit its ceiling; 7 further packets (700 "
         "bytes) were "
         "not attributed to a conversation. | -\n"
         "[info] index-truncated | Only the first 101 packets were indexed; the capture is longer. Every "
         "count "
         "below covers the indexed portion only. | -\n"
         "[info] single-conversation | The capture contains exactly one conversation — a capture filter was "
         "probably in effect, so absence of other traffic is not evidence. | -\n"},
        {"51 packets without IP", [](CaptureIndex& i) { i.records.resize(51); },
         "[med] no-ip-traffic | No IP conversations were seen at all. The capture may have been taken on the "
         "wrong "
         "interface, or the interface sees only broadcast traffic. | -\n"},
        {"50 packets without IP", [](CaptureIndex& i) { i.records.resize(50); }, ""},
    };
    // Each case starts from a fresh index, so no state carries over. EXPECT rather than ASSERT
    // lets the remaining cases run after a mismatch, and the case name tells which one failed.
    for (const auto& c : cases) {
        CaptureIndex index;
        c.arrange(index);
        EXPECT_EQ(listing(evaluate(index)), c.expected) << c.name;
    }
}

// ---------------------------------------------------------------- on captures

constexpr std::uint64_t hint_t0 = 1'700'000'000'000'000ULL;
const Addr4 hint_a{10, 0, 0, 1}, hint_b{10, 0, 0, 2};

// Builds one TCP segment between the two hosts. MAC, IP and port all swap together, with 40000
// staying on hint_a and 443 on hint_b, so both directions belong to one conversation. Swapping
// only some of them would split it in two.
Buf hint_seg(bool from_a, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::uint16_t window,
             const Buf& payload = {}) {
    return ethernet(from_a ? mac_b : mac_a, from_a ? mac_a : mac_b, 0x0800,
                    ipv4(from_a ? hint_a : hint_b, from_a ? hint_b : hint_a, 6,
                         from_a ? tcp(40000, 443, seq, ack, flags, window, payload)
                                : tcp(443, 40000, seq, ack, flags, window, payload)));
}

// Takes records through the whole path: capture file, index, findings, then the hint run back over
// the same packets. `file` and `index` are members because select() needs them after open() has
// returned.
class FindingHints : public ::testing::Test {
protected:
    // Each call rewrites c.pcap and replaces both `file` and `index`, so the hints of one capture
    // must be selected before the next is opened.
    std::vector<Finding> open(const std::vector<Rec>& recs) {
        write_file(dir / "c.pcap", pcap_file(recs));
        auto opened = CaptureFile::open(dir / "c.pcap");
        EXPECT_TRUE(opened);
        file.emplace(std::move(*opened));
        auto built = build(*file, {});
        EXPECT_TRUE(built);
        index = std::move(*built);
        return evaluate(index);
    }

    // Runs a hint over every indexed packet and returns the numbers of those that match. Numbers
    // start at 1 while index.records starts at 0, hence the n + 1.
    Numbers select(const std::string& text) {
        auto f = Filter::compile(text);
        EXPECT_TRUE(f) << text;
        Numbers out;
        // A hint that does not compile has already been recorded as a failure; returning here
        // avoids using the missing filter.
        if (!f) return out;
        auto fetcher = file->fetcher(index.interfaces, index.sections);
        for (std::size_t n = 0; n < index.records.size(); ++n) {
            auto packet = fetcher->fetch(n + 1, index.records[n].offset);
            // The filter gets the index and position besides the dissected packet, since a
            // retransmission, for one, cannot be told from a single packet's bytes. A packet that
            // cannot be fetched is left out, so it shows up as a number missing from the result.
            if (packet && f->matches(index, n, dissect(packet->view(), true))) out.push_back(n + 1);
        }
        return out;
    }

    // Returns a pointer into `list`, so the caller must keep the list in a variable; passing
    // open(...) directly would leave the pointer dangling. The id must match exactly, so
    // "tcp-retransmission" does not find "tcp-retransmission-overall". If the rule is absent the
    // test fails with the full listing and gets null, which callers check before reading the
    // finding.
    const Finding* rule(const std::vector<Finding>& list, std::string_view id) {
        for (const auto& f : list)
            if (f.rule == id) return &f;
        ADD_FAILURE() << "no " << id << " in\n" << listing(list);
        return nullptr;
    }

    // Members are destroyed in reverse order, so `file` goes before the directory it was opened
    // from. Keep `dir` first.
    TempDir dir;
    std::optional<CaptureFile> file;
    CaptureIndex index;
};

// Plays the same stall with the roles exchanged, so that a rule or hint reading only one
// direction's window fails one of the two rounds.
TEST_F(FindingHints, ZeroWindowStallOnEitherSide) {
    for (bool stalled_a : {true, false}) {
        // A zero window between other hosts stays out.
        const std::vector<Rec> recs = {
            {hint_seg(true, 1, 1, 0x10, 1000), hint_t0},
            {hint_seg(stalled_a, 1, 1, 0x10, 0), hint_t0 + 100'000},
            {hint_seg(!stalled_a, 1, 1, 0x18, 1000, bytes_of("x")), hint_t0 + 200'000},
            {hint_seg(stalled_a, 1, 2, 0x10, 0), hint_t0 + 1'600'000},
            {hint_seg(stalled_a, 1, 2, 0x10, 4000), hint_t0 + 1'700'000},
            {ethernet(mac_b, mac_a, 0x0800, ipv4(hint_a, {10, 0, 0, 3}, 6, tcp(40001, 8443, 1, 1, 0x10, 0))),
             hint_t0 + 1'800'000},
        };
        const auto findings = open(recs);
        const Finding* f = rule(findings, "tcp-zero-window-stall");
        ASSERT_NE(f, nullptr);
        // The stall runs from the first zero window at 0.1 s to the last at 1.6 s, giving 1.5s;
        // the reopening at 1.7 s is not included. The peer's segment in between advertises 1000
        // but does not end the stall, because windows belong to the side that sends them.
        EXPECT_EQ(f->message,
                  "10.0.0.1:40000 ↔ 10.0.0.2:443 stalled for 1.5s on a zero receive window — the receiving "
                  "application stopped reading from its socket.");
        EXPECT_EQ(select(*f->filter), (Numbers{2, 4})) << "stalled side a: " << stalled_a;
    }
}

TEST_F(FindingHints, RetransmissionsOnEitherSide) {
    for (bool lossy_a : {true, false}) {
        std::vector<Rec> recs;
        Numbers retransmitted;
        std::uint32_t seq = 1;
        // Sends 100 segments from one side, the smallest conversation judged by itself. Every
        // twentieth repeats its predecessor: i = 19, 39, 59, 79 and 99, which are packets 20, 40,
        // 60, 80 and 100.
        for (int i = 0; i < 100; ++i) {
            const bool again = i % 20 == 19;  // 5 of 100
            // The step equals the 10-byte payload, so new segments follow on without gaps; leaving
            // seq alone resends the same bytes.
            if (!again) seq += 10;
            recs.push_back({hint_seg(lossy_a, seq, 1, 0x18, 1000, Buf(10, 'x')), hint_t0 + i * 1000ull});
            if (again) retransmitted.push_back(static_cast<std::uint64_t>(i + 1));
        }
        const auto findings = open(recs);
        const Finding* f = rule(findings, "tcp-retransmission");
        ASSERT_NE(f, nullptr);
        // 3 is the level labelled high, reached at exactly 5 of 100.
        EXPECT_EQ(f->severity, 3);
        EXPECT_EQ(select(*f->filter), retransmitted) << "lossy side a: " << lossy_a;
    }
}

TEST_F(FindingHints, UnansweredSynKeepsTheSideThatSentIt) {
    for (bool from_a : {true, false}) {
        // The second SYN repeats the first one's sequence number a second later, as a retry would.
        // Both belong to the failed attempt, so the hint must select both.
        const std::vector<Rec> recs = {
            {hint_seg(from_a, 100, 0, 0x02, 64240), hint_t0},
            {hint_seg(from_a, 100, 0, 0x02, 64240), hint_t0 + 1'000'000},
        };
        const auto findings = open(recs);
        const Finding* f = rule(findings, "tcp-connection-unanswered");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(select(*f->filter), (Numbers{1, 2}));
    }
    // A reply that is neither a SYN-ACK nor a reset still came back.
    const auto answered = open(
        {{hint_seg(false, 100, 0, 0x02, 64240), hint_t0}, {hint_seg(true, 1, 101, 0x10, 0), hint_t0 + 1000}});
    // Goes through the list directly because rule() would record a failure for the absence that is
    // wanted here. The reply is a bare ACK of 101, one past the SYN's sequence number 100.
    for (const auto& f : answered) EXPECT_NE(f.rule, "tcp-connection-unanswered");
}

TEST_F(FindingHints, DuplicateAddressAndMtu) {
    const Mac6 other{0x00, 0x1b, 0x21, 0x99, 0x99, 0x99};
    // Type 3 and code 4 are the two values the hint tests. The MTU sits in the last two bytes,
    // high byte first: 0x0578 = 5 × 256 + 120 = 1400.
    const Buf frag_needed{3, 4, 0, 0, 0, 0, 0x05, 0x78};  // next-hop MTU 1400
    const std::vector<Rec> recs = {
        {arp_request({10, 0, 0, 9}, {10, 0, 0, 1}), hint_t0},
        {arp_request({10, 0, 0, 9}, {10, 0, 0, 1}, other), hint_t0 + 1000},
        {arp_request({10, 0, 0, 8}, {10, 0, 0, 1}), hint_t0 + 2000},
        {eth_ip(1, frag_needed), hint_t0 + 3000},
    };
    const auto findings = open(recs);
    const Finding* dup = rule(findings, "duplicate-ip-address");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(
        dup->message,
        "10.0.0.9 is claimed by 2 different MAC addresses (00:1b:21:0a:0b:0c, 00:1b:21:99:99:99). Two hosts "
        "share one address; connectivity will fail intermittently and asymmetrically.");
    EXPECT_EQ(select(*dup->filter), (Numbers{1, 2}));
    const Finding* mtu = rule(findings, "mtu-black-hole");
    ASSERT_NE(mtu, nullptr);
    // The three ARP packets share the capture, so this also shows that the hint picks out the ICMP
    // message alone.
    EXPECT_EQ(select(*mtu->filter), (Numbers{4}));
}

}  // namespace
}  // namespace corvane::pcap
