/*
 * Turns a finished capture index into a list of diagnostic findings. Each helper reads the same
 * const index, compares its counters or conversations with fixed thresholds, and appends to one
 * shared vector; a rule whose threshold is not met adds nothing. The evaluate function calls the
 * helpers in turn, adds its own HTTP, ICMP and capture-quality checks, then sorts the whole list.
 * No rule looks at what another has appended, so their order matters only for entries the final
 * stable sort treats as equal.
 */
#include "pcap/findings.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::pcap {

namespace {

// The sort in evaluate compares these as numbers and severity_label switches on them, so changing
// a value changes both the order and the labels.
constexpr std::uint8_t info = 0, low = 1, medium = 2, high = 3;

// Adds both directions because Flow::retransmissions is also counted over both, which keeps
// numerator and denominator of the loss rate on the same footing.
std::uint64_t findings_flow_packets(const Flow& f) {
    return f.packets[0] + f.packets[1];
}

// Shortens silently after n entries, so callers print the full count next to the list.
std::string findings_flow_list(const std::vector<const Flow*>& flows, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < flows.size() && i < n; ++i) {
        if (i) out += ", ";
        out += flows[i]->key.render();
    }
    return out;
}

// The separator depends on the text built so far: the count is written for each entry, so the
// string is non-empty from the second entry on, even if a name is blank.
std::string findings_top_entries(const TopCounter& counter, std::size_t n) {
    std::string out;
    for (const auto& [name, count] : counter.top(n)) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} ×{}", name, count);
    }
    return out;
}

// Both directions of the conversation: a stall or loss on either side shows.
std::string findings_between(const FlowKey& key, std::string_view rest) {
    // Only the addresses go into the filter, not the ports, so it also selects other conversations
    // between the same two hosts.
    return fmt::format("ip.addr == {} and ip.addr == {} and {}", key.a.addr.to_string(),
                       key.b.addr.to_string(), rest);
}

void findings_mtu_black_hole(const CaptureIndex& index, std::vector<Finding>& out) {
    const auto& icmp = index.app.icmp;
    if (icmp.frag_needed == 0) return;
    std::string suffix;
    // With no recorded MTU the suffix stays empty and the message runs straight on to its full
    // stop. With values 1400 and 1280 it becomes ", next-hop MTU 1400/1280"; at most four are
    // listed.
    if (!icmp.next_hop_mtus.empty()) {
        suffix = ", next-hop MTU ";
        for (std::size_t i = 0; i < icmp.next_hop_mtus.size() && i < 4; ++i) {
            if (i) suffix += '/';
            suffix += std::to_string(icmp.next_hop_mtus[i]);
        }
    }
    out.push_back(
        {"mtu-black-hole", high,
         fmt::format("{} ICMP fragmentation-needed messages{}. A path MTU is smaller than the sender is "
                     "using and the Don't Fragment bit is set — large transfers will stall while small "
                     "ones succeed.",
                     icmp.frag_needed, suffix),
         "icmp.type == 3 and icmp.code == 4"});
}

// Gives the five longest stalls a finding each and folds the rest into one count, so a capture
// with many stalled conversations cannot flood the report.
void findings_zero_window_stalls(const CaptureIndex& index, std::vector<Finding>& out) {
    std::vector<const Flow*> stalled;
    // Anything of one second or longer qualifies, since the time is in whole microseconds. The
    // pointers refer into index.flows, which must not change while they are in use.
    for (const auto& f : index.flows)
        if (f.longest_zero_window_us > 999'999) stalled.push_back(&f);
    // Longest first, so the five reported below are the worst; stalls of equal length keep their
    // conversation order.
    std::stable_sort(stalled.begin(), stalled.end(), [](const Flow* x, const Flow* y) {
        return x->longest_zero_window_us > y->longest_zero_window_us;
    });
    for (std::size_t i = 0; i < stalled.size() && i < 5; ++i) {
        const Flow& f = *stalled[i];
        out.push_back(
            {"tcp-zero-window-stall", high,
             fmt::format("{} stalled for {:.1f}s on a zero receive window — the receiving application "
                         "stopped reading from its socket.",
                         f.key.render(), static_cast<double>(f.longest_zero_window_us) / 1e6),
             findings_between(f.key, "tcp.analysis.zero_window")});
    }
    // Seven stalled conversations produce five findings above and one here that says 2 further.
    if (stalled.size() > 5)
        out.push_back(
            {"tcp-zero-window-stall-more", medium,
             fmt::format("{} further conversations also stalled on a zero window.", stalled.size() - 5),
             "tcp.analysis.zero_window"});
}

// A percentage. The whole must not be zero, so callers check their count first or raise it to at
// least 1.
double findings_rate(std::uint64_t part, std::uint64_t whole) {
    return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// Judges loss twice: per conversation, and over all TCP packets together. The second check catches
// loss spread thinly over conversations too short to be judged alone, such as ten of 20 packets
// with one retransmission each, which make 10 of 200, or 5%.
void findings_retransmission(const CaptureIndex& index, std::vector<Finding>& out) {
    std::vector<std::pair<const Flow*, double>> lossy;
    std::uint64_t tcp_packets = 0, tcp_retx = 0;
    for (const auto& f : index.flows) {
        const auto packets = findings_flow_packets(f);
        // Below 100 packets a single retransmission would weigh too much, so short conversations
        // are skipped here but still enter the TCP totals below.
        if (packets >= 100) {
            const double r = findings_rate(f.retransmissions, packets);
            if (r >= 2.0) lossy.emplace_back(&f, r);
        }
        // Only protocol 6, TCP, enters the capture-wide rate; other traffic would dilute it.
        if (f.key.proto == 6) {
            tcp_packets += packets;
            tcp_retx += f.retransmissions;
        }
    }
    // Ranked by rate, not by number of retransmissions, so a small but badly affected conversation
    // can come before a large one.
    std::stable_sort(lossy.begin(), lossy.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    for (std::size_t i = 0; i < lossy.size() && i < 5; ++i) {
        const auto& [f, r] = lossy[i];
        // From 2% the finding is medium and from 5% high: 3 of 120 packets is 2.5% and medium, 6
        // of 120 is 5% and high.
        out.push_back({"tcp-retransmission", r >= 5.0 ? high : medium,
                       fmt::format("{} retransmitted {:.1f}% of its packets ({} of {}) — packet loss or a "
                                   "congested path.",
                                   f->key.render(), r, f->retransmissions, findings_flow_packets(*f)),
                       findings_between(f->key, "tcp.analysis.retransmission")});
    }
    // The packet minimum is tested first, which also keeps the division away from a zero total.
    if (tcp_packets >= 100 && findings_rate(tcp_retx, tcp_packets) >= 2.0)
        out.push_back({"tcp-retransmission-overall", medium,
                       fmt::format("Capture-wide TCP retransmission rate is {:.1f}% ({} of {} TCP packets).",
                                   findings_rate(tcp_retx, tcp_packets), tcp_retx, tcp_packets),
                       "tcp.analysis.retransmission"});
}

// One finding per kind, with the total and the first three conversations in table order. A
// conversation cannot be in both lists, because one test needs a reset and the other needs none.
void findings_refused_and_unanswered(const CaptureIndex& index, std::vector<Finding>& out) {
    std::vector<const Flow*> refused, unanswered;
    for (const auto& f : index.flows) {
        if (refused_attempt(f)) refused.push_back(&f);
        if (unanswered_attempt(f)) unanswered.push_back(&f);
    }
    if (!refused.empty())
        out.push_back(
            {"tcp-connection-refused", medium,
             fmt::format("{} connection attempt(s) were refused with a RST: {}. Something answered and "
                         "declined — the port is closed or an ACL rejected it.",
                         refused.size(), findings_flow_list(refused, 3)),
             "tcp.flags.reset == 1"});
    if (!unanswered.empty())
        out.push_back({"tcp-connection-unanswered", high,
                       fmt::format("{} connection attempt(s) got no reply at all: {}. Nothing answered — a "
                                   "dropped SYN, a black-holed route, or a silently-discarding firewall.",
                                   unanswered.size(), findings_flow_list(unanswered, 3)),
                       "tcp.flags.syn == 1 and tcp.flags.ack == 0"});
}

void findings_duplicate_addresses(const CaptureIndex& index, std::vector<Finding>& out) {
    // The claims keep no order; addresses are listed in their own order.
    std::vector<const std::pair<const IpAddr, std::set<MacAddr>>*> shared;
    // Each claim pairs an address with the set of MAC addresses seen claiming it; a set drops
    // repeats, so a size of two means two different ones.
    for (const auto& claim : index.app.arp_claims)
        if (claim.second.size() >= 2) shared.push_back(&claim);
    std::sort(shared.begin(), shared.end(), [](auto* x, auto* y) { return x->first < y->first; });
    for (const auto* claim : shared) {
        std::string macs;
        std::size_t n = 0;
        for (const auto& mac : claim->second) {
            // The list stops after four MAC addresses, while the message still gives the full
            // number from the set's size.
            if (n == 4) break;
            if (n++) macs += ", ";
            macs += format_mac(mac.data());
        }
        const std::string addr = claim->first.to_string();
        out.push_back({"duplicate-ip-address", high,
                       fmt::format("{} is claimed by {} different MAC addresses ({}). Two hosts share one "
                                   "address; connectivity will fail intermittently and asymmetrically.",
                                   addr, claim->second.size(), macs),
                       fmt::format("arp and arp.src.proto_ipv4 == {}", addr)});
    }
}

void findings_dns_health(const CaptureIndex& index, std::vector<Finding>& out) {
    const auto& a = index.app;
    // The three response codes counted as failures; the message breaks the sum down again.
    const std::uint64_t failures = a.dns_nxdomain + a.dns_servfail + a.dns_refused;
    // Both a minimum count and a share are required: 5 failures in 40 responses is 12.5% and
    // reported, 5 in 100 is 5% and not. Testing for zero responses first protects the division.
    if (a.dns_responses != 0 && failures >= 5 && findings_rate(failures, a.dns_responses) >= 10.0)
        out.push_back(
            {"dns-failure-rate", medium,
             fmt::format("{:.0f}% of DNS responses failed ({} of {}): {} NXDOMAIN, {} SERVFAIL, {} "
                         "REFUSED. Most frequent: {}",
                         findings_rate(failures, a.dns_responses), failures, a.dns_responses, a.dns_nxdomain,
                         a.dns_servfail, a.dns_refused, findings_top_entries(a.dns_failed_names, 3)),
             "dns.rcode != 0"});
    // Independent of the failure rate above, which is measured against responses and so cannot
    // show queries that drew none.
    if (a.dns_unanswered >= 5)
        out.push_back(
            {"dns-unanswered", high,
             fmt::format("{} DNS queries never received a response (>{}s). The resolver is unreachable "
                         "or dropping requests.",
                         a.dns_unanswered, 2),
             "dns and dns.flags.response == 0"});
    // Triggered by the single slowest answer, with the mean beside it to show whether that one was
    // an exception.
    if (a.dns_rtt_max_us > 2'000'000) {
        // The mean is an integer division in microseconds, then turned into milliseconds:
        // 2,400,000 over 4 answers gives 600 ms. With no answers it is 0 instead of a division by
        // zero.
        const double mean_ms =
            a.dns_answered == 0 ? 0.0 : static_cast<double>(a.dns_rtt_sum_us / a.dns_answered) / 1000.0;
        out.push_back({"dns-slow", low,
                       fmt::format("Slowest DNS response took {:.1f}s (mean {:.0f}ms).",
                                   static_cast<double>(a.dns_rtt_max_us) / 1e6, mean_ms),
                       "dns.flags.response == 1"});
    }
}

void findings_tls_failures(const CaptureIndex& index, std::vector<Finding>& out) {
    const auto& a = index.app;
    // One fatal alert is enough, as there is no minimum count here.
    if (a.tls_fatal_alerts == 0) return;
    out.push_back(
        {"tls-fatal-alert", high,
         fmt::format("{} fatal TLS alert(s): {}. The handshake was rejected — the named reason is the "
                     "cause.",
                     a.tls_fatal_alerts, findings_top_entries(a.tls_alert_descriptions, 3)),
         "tls.alert.level == 2"});
}

}  // namespace

// Values above 3 also fall into the default and read "high".
std::string_view severity_label(std::uint8_t severity) {
    switch (severity) {
        case info:
            return "info";
        case low:
            return "low";
        case medium:
            return "med";
        default:
            return "high";
    }
}

// Requires a SYN in the conversation and no SYN-ACK, so a reset that ends an established
// connection does not count when its handshake was captured.
bool refused_attempt(const Flow& flow) {
    return flow.key.proto == 6 && flow.syn && !flow.syn_ack && flow.resets > 0;
}

// The index 1 - syn_from is the side the SYN was sent to: a SYN from side 0 makes packets[1] the
// one that must be zero. The syn test has to stay, because syn_from is 0 as well when no SYN was
// seen. Repeated SYNs from the same side do not disturb the result.
bool unanswered_attempt(const Flow& flow) {
    return flow.key.proto == 6 && flow.syn && !flow.syn_ack && flow.resets == 0 &&
           flow.packets[1 - flow.syn_from] == 0;
}

std::vector<Finding> evaluate(const CaptureIndex& index) {
    std::vector<Finding> out;
    // Counts the indexed packets, which is fewer than the capture holds when the index was
    // truncated.
    const std::uint64_t packets = index.records.size();
    findings_mtu_black_hole(index, out);
    findings_zero_window_stalls(index, out);
    findings_retransmission(index, out);
    findings_refused_and_unanswered(index, out);
    findings_duplicate_addresses(index, out);
    findings_dns_health(index, out);
    findings_tls_failures(index, out);

    const auto& http = index.app.http;
    // Sums all codes from 500 up, so three 500s and two 503s reach the threshold of five together.
    std::uint64_t server_errors = 0;
    for (const auto& [code, count] : http.status_codes)
        if (code >= 500) server_errors += count;
    if (server_errors >= 5)
        out.push_back(
            {"http-server-errors", medium,
             fmt::format("{} HTTP 5xx responses out of {} — the server is failing, not the network.",
                         server_errors, http.responses),
             "http.response.code >= 500"});
    if (http.credential_requests != 0)
        out.push_back(
            {"http-cleartext-credentials", medium,
             fmt::format("{} cleartext HTTP request(s) carried an Authorization header or a session "
                         "cookie. Corvane redacted the values, but they crossed the wire unencrypted and "
                         "anyone on this segment could read them.",
                         http.credential_requests),
             "http.request.method"});
    // A handful of these messages is ignored; reporting starts at ten.
    if (index.app.icmp.time_exceeded >= 10)
        out.push_back(
            {"icmp-ttl-exceeded", medium,
             fmt::format("{} ICMP time-exceeded messages. Either a routing loop is consuming TTL, or a "
                         "traceroute was running during the capture.",
                         index.app.icmp.time_exceeded),
             "icmp.type == 11"});
    // This and the remaining findings describe the capture as a whole, not particular packets, so
    // they carry no filter.
    if (index.index_truncated)
        out.push_back(
            {"index-truncated", info,
             fmt::format("Only the first {} packets were indexed; the capture is longer. Every count "
                         "below covers the indexed portion only.",
                         packets),
             std::nullopt});
    if (index.flow_table_truncated)
        out.push_back(
            {"flow-table-truncated", info,
             fmt::format("The conversation table hit its ceiling; {} further packets ({} bytes) were not "
                         "attributed to a conversation.",
                         index.unattributed_packets, index.unattributed_bytes),
             std::nullopt});
    // One shortened packet is enough to report. The maximum with 1 keeps the divisor from being
    // zero.
    if (index.snapped_packets != 0)
        out.push_back({"capture-snapped", info,
                       fmt::format("{:.0f}% of packets were truncated by the capture snaplen ({} of {}). "
                                   "Payload-level analysis is limited to what was stored.",
                                   findings_rate(index.snapped_packets, std::max<std::uint64_t>(packets, 1)),
                                   index.snapped_packets, packets),
                       std::nullopt});
    if (index.scan.corrupt)
        out.push_back(
            {"capture-corrupt", medium,
             fmt::format("The capture file is damaged after byte {}. Packets past that point could not "
                         "be read.",
                         index.scan.end_offset),
             std::nullopt});
    // The packet minimum keeps very small captures, where one conversation is unremarkable, from
    // being reported.
    if (index.flows.size() == 1 && packets > 100)
        out.push_back(
            {"single-conversation", info,
             "The capture contains exactly one conversation — a capture filter was probably in effect, "
             "so absence of other traffic is not evidence.",
             std::nullopt});
    // FlowTable::observe stores protocol 0 when a packet summary has none, so such conversations
    // do not count as IP here. An empty table gives false too.
    const bool any_ip =
        std::any_of(index.flows.begin(), index.flows.end(), [](const Flow& f) { return f.key.proto != 0; });
    if (!any_ip && packets > 50)
        out.push_back({"no-ip-traffic", medium,
                       "No IP conversations were seen at all. The capture may have been taken on the wrong "
                       "interface, or the interface sees only broadcast traffic.",
                       std::nullopt});

    // Highest severity first, then rule id alphabetically, so "dns-unanswered" precedes
    // "mtu-black-hole". The sort must be stable: several findings can share one rule, and their
    // worst-first order from the helpers would otherwise be lost.
    std::stable_sort(out.begin(), out.end(), [](const Finding& x, const Finding& y) {
        if (x.severity != y.severity) return x.severity > y.severity;
        return x.rule < y.rule;
    });
    return out;
}

}  // namespace corvane::pcap
