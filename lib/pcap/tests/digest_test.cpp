// The digest and its formatters: one golden page over a hand-made index, the
// byte ceiling at a character boundary, and the formatter table.

#include "pcap/digest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::pcap {
namespace {

IpAddr digest_ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t bytes[4] = {a, b, c, d};
    return IpAddr::v4_from(bytes);
}

TEST(DigestFormatters, Table) {
    // The unit is chosen before rounding, so 999,999 stays in KB and prints as 1000.00 instead of
    // 1.00 MB.
    const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
        {0, "0 B"},
        {999, "999 B"},
        {1'000, "1.00 KB"},
        {999'999, "1000.00 KB"},
        {1'000'000, "1.00 MB"},
        {1'234'567'890, "1.23 GB"},
    };
    for (const auto& [n, text] : sizes) EXPECT_EQ(bytes_human(n), text) << n;
    // Milliseconds are cut, not rounded: 3,723,456,789 µs is 1 h 2 min 3.456789 s and ends in
    // .456. Negative spans print as zero, and hours run past 99 without turning into days.
    const std::vector<std::pair<std::int64_t, std::string>> durations = {
        {-5, "00:00:00.000"},
        {0, "00:00:00.000"},
        {3'723'456'789, "01:02:03.456"},
        {360'000'000'000, "100:00:00.000"},
    };
    for (const auto& [us, text] : durations) EXPECT_EQ(duration_human(us), text) << us;
    // Times before 1970 go down to the earlier millisecond: -1 µs is still in 1969, where
    // truncation towards zero would give 1970. The 2000-02-29 row covers the leap day of a century
    // year divisible by 400.
    const std::vector<std::pair<std::int64_t, std::string>> times = {
        {0, "1970-01-01 00:00:00.000"},
        {-1, "1969-12-31 23:59:59.999"},
        {951'782'400'123'456, "2000-02-29 00:00:00.123"},
        {1'700'000'000'999'999, "2023-11-14 22:13:20.999"},
        {-62'135'596'800'000'000, "0001-01-01 00:00:00.000"},
    };
    for (const auto& [us, text] : times) EXPECT_EQ(ts_human(us), text) << us;
    const std::vector<std::pair<std::uint64_t, std::string>> counts = {
        {0, "0"},
        {999, "999"},
        {1'000, "1,000"},
        {1'234'567, "1,234,567"},
        {UINT64_MAX, "18,446,744,073,709,551,615"},
    };
    for (const auto& [n, text] : counts) EXPECT_EQ(thousands(n), text) << n;
}

TEST(Digest, EmptyCapture) {
    CaptureIndex index;
    index.name = "empty.pcap";
    index.snaplen = 65535;
    // With no packets, the time range and the protocol, talker and conversation sections are
    // absent, while FINDINGS stays and says none.
    EXPECT_EQ(render(index, {}, {}),
              "CAPTURE  empty.pcap\n"
              "  0 packets · 0 B · 00:00:00.000 · link=EN10MB · snaplen=65535\n"
              "  index=complete\n"
              "\n"
              "FINDINGS  none\n");
}

// The figures are set by hand and not derived from one another: the flows hold 1,012 packets
// against 1,234 records. A change here has to be matched in GoldenPage.
CaptureIndex busy_index() {
    CaptureIndex i;
    i.name = "site-b uplink.pcapng";
    i.link_type = LinkType::ethernet;
    i.snaplen = 0;
    i.records.resize(1234);
    i.total_bytes = 2'500'000;
    i.first_ts_us = 1'700'000'000'000'000;
    i.last_ts_us = 1'700'000'062'500'000;
    i.scan.truncated = true;
    i.hierarchy[Proto::eth] = {1234, 2'500'000};
    i.hierarchy[Proto::ipv4] = {1200, 2'000'000};
    i.hierarchy[Proto::tcp] = {1000, 1'000'000};
    i.hierarchy[Proto::udp] = {200, 1'000'000};
    const IpAddr a = digest_ip(10, 0, 0, 1), b = digest_ip(10, 0, 0, 2);
    std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0x11, 0x11, 0x22, 0x22,
                                    0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66};
    const IpAddr c = IpAddr::v6_from(v6.data());
    // Packets sent and received, then bytes sent and received: 700 + 500 gives 1,200 pkts,
    // 1,500,000 + 900,000 gives 2.40 MB. The first two addresses tie on bytes, so the page also
    // pins the order of equals.
    i.talkers[i.ips.intern(a)] = {700, 500, 1'500'000, 900'000};
    i.talkers[i.ips.intern(b)] = {500, 700, 900'000, 1'500'000};
    i.talkers[i.ips.intern(c)] = {10, 0, 1'000, 0};
    // This address gets no talkers entry, yet the page counts it: four interned less three listed
    // leaves 1 further.
    i.ips.intern(digest_ip(10, 0, 0, 3));

    Flow web;
    web.key = {6, {a, 51000}, {b, 443}};
    web.id = 0;
    web.packets[0] = 600;
    web.packets[1] = 400;
    web.bytes[0] = 1'200'000;
    web.bytes[1] = 1'100'000;
    web.retransmissions = 25;
    web.resets = 1;
    // The rtt_p50 column shows the median, 15,500 µs, as 15.5ms; the mean would be 22.5ms.
    web.rtt_samples_us = {12'000, 15'500, 40'000};
    Flow refused;
    refused.key = {6, {a, 51001}, {b, 23}};
    refused.id = 1;
    refused.packets[0] = 1;
    refused.packets[1] = 1;
    refused.bytes[0] = refused.bytes[1] = 60;
    // A SYN met by a reset counts as a refused attempt; web has a reset too, but leaves syn unset
    // and is not counted. With 120 bytes this flow ranks below ping's 1,000 and falls outside the
    // two rows shown.
    refused.syn = true;
    refused.resets = 1;
    refused.handshake_rtt_us = 800;
    Flow ping;
    ping.key = {58, {c, 0}, {b, 0}};
    ping.id = 2;
    ping.packets[0] = 10;
    ping.bytes[0] = 1'000;
    i.flows = {web, refused, ping};
    i.unattributed_packets = 1'500;

    i.app.dns_queries = 1'200;
    i.app.dns_responses = 1'150;
    i.app.dns_nxdomain = 30;
    i.app.dns_servfail = 2;
    i.app.dns_unanswered = 50;
    // The mean divides by these 3, not by the 1,150 responses: 10,000 / 3 is 3,333 µs, shown as
    // 3ms. The slowest, 7,600 µs, is rounded to 8ms.
    i.app.dns_answered = 3;
    i.app.dns_rtt_sum_us = 10'000;
    i.app.dns_rtt_max_us = 7'600;
    i.app.dns_failed_names.add("wpad.corp");
    i.app.http.requests = 4;
    i.app.icmp.messages = 6;
    i.app.icmp.unreachable = 2;
    i.app.icmp.frag_needed = 2;
    i.app.dhcp_offer = 1;
    i.app.dhcp_request = 1;
    return i;
}

TEST(Digest, GoldenPage) {
    std::vector<Finding> findings;
    // Thirteen findings against a limit of 12 leave one for the closing line. The first alone has
    // a filter, so a filter line follows just that one.
    for (int n = 0; n < 13; ++n)
        findings.push_back({"dns-slow", 1, fmt::format("finding {}.", n + 1),
                            n == 0 ? std::optional<std::string>("dns.flags.response == 1") : std::nullopt});
    // The limits allow two conversations and twelve findings, and the page stays well below 12,288
    // bytes. The whole string is compared, so column widths count too.
    EXPECT_EQ(
        render(busy_index(), findings, {8, 2, 12, 12'288}),
        "CAPTURE  site-b uplink.pcapng\n"
        "  1,234 packets · 2.50 MB · 00:01:02.500 · link=EN10MB · snaplen=unset\n"
        "  2023-11-14 22:13:20.000 → 2023-11-14 22:14:22.500 UTC\n"
        "  index=growing — the capture is still being written\n"
        "\n"
        "PROTOCOLS (share of bytes)\n"
        "  eth 100.0% · ipv4 80.0% · tcp 40.0% · udp 40.0%\n"
        "\n"
        "TOP TALKERS (by bytes)\n"
        "  10.0.0.1                                   2.40 MB      1,200 pkts  (tx 1.50 MB / rx 900.00 KB)\n"
        "  10.0.0.2                                   2.40 MB      1,200 pkts  (tx 900.00 KB / rx 1.50 MB)\n"
        "  2001:db8:1111:2222:3333:4444:5555:6666     1.00 KB         10 pkts  (tx 1.00 KB / rx 0 B)\n"
        "  … 1 further addresses\n"
        "\n"
        "TOP CONVERSATIONS (by bytes)   [flow  endpoints  proto  bytes  pkts  rtt_p50  retx  rst]\n"
        "  f0     10.0.0.1:51000 ↔ 10.0.0.2:443                 tcp     2.30 MB    1,000   15.5ms   2.5%    "
        "1\n"
        "  f2     2001:db8:1111:2222:3333:4444:5555:6666 ↔ 10.0.0.2 icmpv6   1.00 KB       10        -   "
        "0.0%    0\n"
        "  … 1 further conversations\n"
        "  ! 1,500 packets were not attributed to a conversation (flow-table ceiling)\n"
        "\n"
        "TCP HEALTH\n"
        "  2 conversations · retransmits 25 (2.50%) · dup-acks 0 · out-of-order 0 · resets 2 · zero-window "
        "0\n"
        "  connection attempts: 1 refused (RST), 0 unanswered (no reply at all)\n"
        "\n"
        "DNS   1,200 queries · 1,150 responses · 30 NXDOMAIN · 2 SERVFAIL · 50 unanswered · mean 3ms, "
        "slowest 8ms\n"
        "      failing names: wpad.corp ×1\n"
        "HTTP  4 requests · 0 responses · \n"
        "ICMP  6 total · 0 echo req · 0 echo reply · 2 unreachable · 0 time-exceeded · 2 frag-needed (MTU )\n"
        "\n"
        "FINDINGS (13)\n"
        "  [low] finding 1.\n"
        "        filter: dns.flags.response == 1\n"
        "  [low] finding 2.\n"
        "  [low] finding 3.\n"
        "  [low] finding 4.\n"
        "  [low] finding 5.\n"
        "  [low] finding 6.\n"
        "  [low] finding 7.\n"
        "  [low] finding 8.\n"
        "  [low] finding 9.\n"
        "  [low] finding 10.\n"
        "  [low] finding 11.\n"
        "  [low] finding 12.\n"
        "  … 1 further findings (query kind=findings for the rest)\n");
}

// The ceiling cuts on a character boundary; the header line holds the name,
// so its length places byte 12,288.
TEST(Digest, CeilingCutsOnACharacterBoundary) {
    const std::string marker = "\n[digest truncated to fit its size ceiling]\n";
    CaptureIndex index;
    // The name is still empty, so this is the size of everything else on the page; a name of
    // 12,288 - rest bytes then fills it exactly.
    const std::size_t rest = render(index, {}, {}).size();
    struct Case {
        const char* what;
        std::string name;
        std::size_t kept;  // bytes of the page before the marker; 0: returned whole
    };
    std::string two_byte;
    for (int n = 0; n < 7'000; ++n) two_byte += "é";
    // The leading "a" moves each "é" to an even offset, so byte 12,288 starts a character and the
    // cut stays there. The last two cases are one byte apart, on either side of the limit.
    const std::vector<Case> cases = {
        // "CAPTURE  " is 9 bytes: each "é" starts at an odd offset, so byte
        // 12,288 continues one and the cut moves back a byte.
        {"inside a character", two_byte, 12'287},
        {"at a character", "a" + two_byte, 12'288},
        {"exactly the ceiling", std::string(12'288 - rest, 'a'), 0},
        {"one over", std::string(12'289 - rest, 'a'), 12'288},
    };
    for (const auto& c : cases) {
        index.name = c.name;
        // SIZE_MAX lifts the ceiling and gives the uncut page to compare with. The other limits
        // have nothing to shorten, as the index holds no talkers or flows.
        const std::string whole = render(index, {}, {8, 10, 12, SIZE_MAX});
        const std::string page = render(index, {}, {});
        if (c.kept == 0) {
            EXPECT_EQ(page, whole) << c.what;
            // Proves that the name brought the page right up to the limit; a shorter page would
            // also come back whole.
            EXPECT_EQ(page.size(), 12'288u) << c.what;
        } else {
            EXPECT_EQ(page, whole.substr(0, c.kept) + marker) << c.what;
        }
    }
    // The marker is added on top of the ceiling, so a cut page can reach 12,288 + 44 = 12,332
    // bytes.
    EXPECT_EQ(marker.size(), 44u);
}

}  // namespace
}  // namespace corvane::pcap
