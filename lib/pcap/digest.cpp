/*
 * Builds a plain-text page from a capture index and its findings, along with the number and time
 * formatters the page uses. render() passes one string through the section writers in a fixed
 * order, and each appends to what is already there. Sections before the findings add nothing when
 * they have no data and otherwise close with a blank line, so they can be dropped without
 * disturbing the layout. The size limit is applied once, at the end, which means text near the
 * bottom is lost first.
 */
#include "pcap/digest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace corvane::pcap {

namespace {

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "→" takes
// three bytes but counts as one, so padding based on this count is not short by two.
std::size_t digest_char_count(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Pads to `width` characters (not bytes, not display columns); never cuts.
std::string digest_pad_right(std::string s, std::size_t width) {
    const std::size_t n = digest_char_count(s);
    if (n < width) s.append(width - n, ' ');
    return s;
}

// Right-aligns numbers in their column. As with digest_pad_right(), text that is already too wide
// is kept whole and pushes the rest of the row along.
std::string digest_pad_left(std::string s, std::size_t width) {
    const std::size_t n = digest_char_count(s);
    if (n < width) s.insert(0, width - n, ' ');
    return s;
}

// Gives text such as "a ×3, b ×1", in the order counter.top() returns the entries. An empty
// counter gives an empty string, and callers test size() first to avoid a label with nothing after
// it.
std::string digest_joined_top(const TopCounter& counter, std::size_t n) {
    std::string out;
    for (const auto& [name, count] : counter.top(n)) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} ×{}", name, count);
    }
    return out;
}

// Joins the first four values in stored order, such as "1400/1280". Any beyond the fourth are left
// out without a note.
std::string digest_mtu_list(const std::vector<std::uint16_t>& mtus) {
    std::string out;
    for (std::size_t i = 0; i < mtus.size() && i < 4; ++i) {
        if (i) out += '/';
        out += std::to_string(mtus[i]);
    }
    return out;
}

void digest_header(std::string& out, const CaptureIndex& index) {
    out += fmt::format("CAPTURE  {}\n", index.name);
    out += fmt::format("  {} packets · {} · {} · link={} · snaplen={}\n", thousands(index.records.size()),
                       bytes_human(index.total_bytes), duration_human(index.duration_us()),
                       link_type_name(index.link_type),
                       index.snaplen == 0 ? std::string("unset") : std::to_string(index.snaplen));
    // The first and last timestamps are shown only when at least one record exists to supply them.
    if (!index.records.empty())
        out += fmt::format("  {} → {} UTC\n", ts_human(index.first_ts_us), ts_human(index.last_ts_us));
    std::string_view state = "complete";
    // Several of these flags can be set together, so the order is a priority: an index that
    // stopped early outranks damage, and damage outranks a file that merely ends short. Only the
    // first match is shown.
    if (index.index_truncated)
        state = "TRUNCATED — counts below cover the indexed portion only";
    else if (index.scan.corrupt)
        state = "PARTIAL — the file is damaged part-way through";
    else if (index.scan.truncated)
        state = "growing — the capture is still being written";
    out += fmt::format("  index={}\n\n", state);
}

void digest_protocols(std::string& out, const CaptureIndex& index) {
    if (index.hierarchy.empty()) return;
    std::vector<std::pair<Proto, std::uint64_t>> entries;
    // Only the second count, used here as bytes, is kept for ranking and for the percentages.
    for (const auto& [proto, counts] : index.hierarchy) entries.emplace_back(proto, counts.second);
    // The stable sort keeps protocols with equal byte counts in hierarchy order, so the same index
    // gives the same text.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    // The floor of 1 avoids dividing by zero when the capture holds no bytes. Each share is taken
    // against the whole capture, not against the twelve entries shown, so the printed figures need
    // not add up to 100.
    const double total = static_cast<double>(std::max<std::uint64_t>(index.total_bytes, 1));
    out += "PROTOCOLS (share of bytes)\n  ";
    for (std::size_t i = 0; i < entries.size() && i < 12; ++i) {
        if (i) out += " · ";
        out += fmt::format("{} {:.1f}%", proto_name(entries[i].first),
                           static_cast<double>(entries[i].second) * 100.0 / total);
    }
    out += "\n\n";
}

// Sent and received traffic are added for the main columns, then the byte totals are split again
// in brackets. The address column is 39 wide because a full IPv6 address has 8 groups of 4 digits
// and 7 colons.
void digest_talkers(std::string& out, const CaptureIndex& index, std::size_t limit) {
    const auto top = index.top_talkers(limit);
    if (top.empty()) return;
    out += "TOP TALKERS (by bytes)\n";
    for (const auto& [addr, t] : top)
        out += fmt::format("  {} {}  {} pkts  (tx {} / rx {})\n", digest_pad_right(addr.to_string(), 39),
                           digest_pad_left(bytes_human(t.tx_bytes + t.rx_bytes), 10),
                           digest_pad_left(thousands(t.tx_packets + t.rx_packets), 9),
                           bytes_human(t.tx_bytes), bytes_human(t.rx_bytes));
    // The comparison also protects the unsigned subtraction, which would wrap to a huge number if
    // top were the larger.
    if (index.ips.addrs.size() > top.size())
        out += fmt::format("  … {} further addresses\n", index.ips.addrs.size() - top.size());
    out += '\n';
}

void digest_conversations(std::string& out, const CaptureIndex& index, std::size_t limit) {
    const auto top = index.top_flows(FlowSort::bytes, limit);
    if (top.empty()) return;
    out += "TOP CONVERSATIONS (by bytes)   [flow  endpoints  proto  bytes  pkts  rtt_p50  retx  rst]\n";
    for (const Flow* f : top) {
        const std::uint64_t packets = f->packets[0] + f->packets[1];
        // Retransmissions as a percentage of packets in both directions: 3 in 200 packets gives
        // 1.5. A flow without packets shows 0.0 instead of dividing by zero.
        const double retx =
            packets == 0 ? 0.0
                         : static_cast<double>(f->retransmissions) * 100.0 / static_cast<double>(packets);
        out += fmt::format(
            "  f{} {} {} {} {} {} {}% {}\n", digest_pad_right(std::to_string(f->id), 5),
            digest_pad_right(f->key.render(), 45), digest_pad_right(std::string(f->key.kind()), 5),
            digest_pad_left(bytes_human(f->bytes[0] + f->bytes[1]), 9),
            digest_pad_left(thousands(packets), 8), digest_pad_left(rtt_text(*f), 8),
            digest_pad_left(fmt::format("{:.1f}", retx), 5), digest_pad_left(std::to_string(f->resets), 4));
    }
    if (index.flows.size() > top.size())
        out += fmt::format("  … {} further conversations\n", index.flows.size() - top.size());
    // This note is written only inside a section that has at least one flow to list, because an
    // empty top returns before it.
    if (index.unattributed_packets != 0)
        out += fmt::format("  ! {} packets were not attributed to a conversation (flow-table ceiling)\n",
                           thousands(index.unattributed_packets));
    out += '\n';
}

// Sums over the whole flow table, not just the conversations listed above, so the totals do not
// depend on the display limits.
void digest_tcp_health(std::string& out, const CaptureIndex& index) {
    std::uint64_t flows = 0, packets = 0, retx = 0, dup = 0, ooo = 0, resets = 0, zero = 0, refused = 0,
                  unanswered = 0;
    for (const Flow& f : index.flows) {
        // 6 is the IP protocol number of TCP; other flows count towards none of these totals.
        if (f.key.proto != 6) continue;
        ++flows;
        packets += f.packets[0] + f.packets[1];
        retx += f.retransmissions;
        dup += f.dup_acks;
        ooo += f.out_of_order;
        resets += f.resets;
        zero += f.zero_windows;
        if (refused_attempt(f)) ++refused;
        if (unanswered_attempt(f)) ++unanswered;
    }
    if (flows == 0) return;
    // The rate is weighted by packets and is not a mean of per-flow rates. One flow with 10
    // retransmits in 100 packets and another with 0 in 900 give 1.00%, not 5%.
    const double rate = packets == 0 ? 0.0 : static_cast<double>(retx) * 100.0 / static_cast<double>(packets);
    out += "TCP HEALTH\n";
    out += fmt::format(
        "  {} conversations · retransmits {} ({:.2f}%) · dup-acks {} · out-of-order {} · resets {} · "
        "zero-window "
        "{}\n",
        thousands(flows), thousands(retx), rate, thousands(dup), thousands(ooo), thousands(resets),
        thousands(zero));
    if (refused != 0 || unanswered != 0)
        out += fmt::format("  connection attempts: {} refused (RST), {} unanswered (no reply at all)\n",
                           refused, unanswered);
    out += '\n';
}

// Writes one block per application protocol that has counts. The blocks follow each other without
// gaps, and any records whether at least one was written, so that a single blank line closes the
// group.
void digest_app_sections(std::string& out, const CaptureIndex& index) {
    const AppStats& a = index.app;
    bool any = false;
    if (a.dns_queries != 0 || a.dns_responses != 0) {
        any = true;
        out += fmt::format("DNS   {} queries · {} responses · {} NXDOMAIN · {} SERVFAIL · {} unanswered",
                           thousands(a.dns_queries), thousands(a.dns_responses), a.dns_nxdomain,
                           a.dns_servfail, a.dns_unanswered);
        // Guards the division below, since queries may exist with no answer matched to them. The
        // mean is a whole number of microseconds before it becomes milliseconds: 10,000 over 3
        // answers is 3,333, shown as 3ms.
        if (a.dns_answered != 0)
            out += fmt::format(" · mean {:.0f}ms, slowest {:.0f}ms",
                               static_cast<double>(a.dns_rtt_sum_us / a.dns_answered) / 1000.0,
                               static_cast<double>(a.dns_rtt_max_us) / 1000.0);
        out += '\n';
        if (a.dns_failed_names.size() != 0)
            out += fmt::format("      failing names: {}\n", digest_joined_top(a.dns_failed_names, 3));
    }
    if (a.tls_alerts != 0 || a.tls_client_hellos != 0) {
        any = true;
        std::string versions;
        // At most four versions are listed, as "version=count" pairs separated by spaces.
        for (const auto& [version, count] : a.tls_versions.top(4)) {
            if (!versions.empty()) versions += ' ';
            versions += fmt::format("{}={}", version, count);
        }
        out +=
            fmt::format("TLS   {} client hellos · {} server hellos · {} alerts ({} fatal) · {}\n",
                        a.tls_client_hellos, a.tls_server_hellos, a.tls_alerts, a.tls_fatal_alerts, versions);
        if (a.tls_sni.size() != 0) out += fmt::format("      top SNI: {}\n", digest_joined_top(a.tls_sni, 4));
        if (a.tls_alert_descriptions.size() != 0)
            out += fmt::format("      alerts: {}\n", digest_joined_top(a.tls_alert_descriptions, 3));
    }
    if (a.http.requests != 0 || a.http.responses != 0) {
        any = true;
        std::string codes;
        // Every status code in the container is printed, in its iteration order; unlike the name
        // lists, this one has no limit.
        for (const auto& [code, count] : a.http.status_codes) {
            if (!codes.empty()) codes += ' ';
            codes += fmt::format("{}={}", code, count);
        }
        out +=
            fmt::format("HTTP  {} requests · {} responses · {}\n", a.http.requests, a.http.responses, codes);
        if (a.http.hosts.size() != 0)
            out += fmt::format("      top hosts: {}\n", digest_joined_top(a.http.hosts, 3));
    }
    const IcmpStats& icmp = a.icmp;
    if (icmp.messages != 0) {
        any = true;
        out += fmt::format("ICMP  {} total · {} echo req · {} echo reply · {} unreachable · {} time-exceeded",
                           icmp.messages, icmp.echo_requests, icmp.echo_replies, icmp.unreachable,
                           icmp.time_exceeded);
        if (icmp.frag_needed != 0)
            out += fmt::format(" · {} frag-needed (MTU {})", icmp.frag_needed,
                               digest_mtu_list(icmp.next_hop_mtus));
        out += '\n';
    }
    if (a.arp_requests != 0 || a.arp_replies != 0) {
        any = true;
        // Counts the addresses whose claim set holds two or more entries. An address with a single
        // claimant does not add to the figure.
        const auto shared = std::count_if(a.arp_claims.begin(), a.arp_claims.end(),
                                          [](const auto& claim) { return claim.second.size() >= 2; });
        out +=
            fmt::format("ARP   {} requests · {} replies · {} gratuitous · {} addresses claimed by >1 MAC\n",
                        a.arp_requests, a.arp_replies, a.arp_gratuitous, shared);
    }
    if (a.dhcp_discover != 0 || a.dhcp_ack != 0 || a.dhcp_nak != 0) {
        any = true;
        out += fmt::format("DHCP  {} discover · {} offer · {} request · {} ack · {} nak\n", a.dhcp_discover,
                           a.dhcp_offer, a.dhcp_request, a.dhcp_ack, a.dhcp_nak);
    }
    if (any) out += '\n';
}

// Lists findings in the order given, without sorting, so the caller decides which ones survive the
// limit. The heading counts them all: 15 findings with a limit of 12 print "FINDINGS (15)", twelve
// entries and "3 further findings".
void digest_findings_section(std::string& out, std::span<const Finding> findings, std::size_t limit) {
    // Unlike the other sections, this one writes a line when empty, so a reader can tell that
    // there were no findings.
    if (findings.empty()) {
        out += "FINDINGS  none\n";
        return;
    }
    out += fmt::format("FINDINGS ({})\n", findings.size());
    for (std::size_t i = 0; i < findings.size() && i < limit; ++i) {
        out += fmt::format("  [{}] {}\n", severity_label(findings[i].severity), findings[i].message);
        if (findings[i].filter) out += fmt::format("        filter: {}\n", *findings[i].filter);
    }
    if (findings.size() > limit)
        out += fmt::format("  … {} further findings (query kind=findings for the rest)\n",
                           findings.size() - limit);
}

}  // namespace

std::string bytes_human(std::uint64_t n) {
    // The unit is chosen from the exact integer, before rounding. 999,999 is below the MB
    // threshold, and its 999.999 KB then rounds up to "1000.00 KB".
    const double v = static_cast<double>(n);
    if (n >= 1'000'000'000) return fmt::format("{:.2f} GB", v / 1e9);
    if (n >= 1'000'000) return fmt::format("{:.2f} MB", v / 1e6);
    if (n >= 1'000) return fmt::format("{:.2f} KB", v / 1e3);
    return fmt::format("{} B", n);
}

std::string duration_human(std::int64_t us) {
    const std::uint64_t u = us < 0 ? 0 : static_cast<std::uint64_t>(us);
    // Each part is cut down, not rounded: 3,725,042,900 µs gives 1 hour, 62 % 60 = 2 minutes, 3725
    // % 60 = 5 seconds and 42 ms, so "01:02:05.042".
    return fmt::format("{:02}:{:02}:{:02}.{:03}", u / 3'600'000'000ULL, (u / 60'000'000) % 60,
                       (u / 1'000'000) % 60, (u / 1'000) % 1'000);
}

std::string ts_human(std::int64_t us) {
    // Floor division, so times before the epoch count back from it.
    std::int64_t secs = us / 1'000'000;
    std::int64_t rem = us % 1'000'000;
    // C++ division rounds towards zero, so -1 µs gives secs 0 and rem -1. The correction makes
    // that -1 second and 999,999 µs, which prints as 23:59:59.999 on 1969-12-31.
    if (rem < 0) {
        rem += 1'000'000;
        --secs;
    }
    std::int64_t days = secs / 86'400;
    std::int64_t sod = secs % 86'400;
    // The same correction for days: second -1 becomes day -1 with 86,399 seconds into it.
    if (sod < 0) {
        sod += 86'400;
        --days;
    }
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    const std::int64_t z = days + 719'468;
    // The shift of 719,468 makes day 0 fall on 0000-03-01, and 146,097 is the number of days in
    // 400 years. Subtracting 146,096 first makes the division round down for negative z.
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    // Takes out the leap days so that dividing by 365 gives the year within the era, 0 to 399. For
    // 1970-01-01, z is 719,468, era 4, doe 135,080 and yoe 369.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    std::int64_t y = yoe + era * 400;
    // Days since 1 March, which puts the leap day at the end of the year where it cannot shift the
    // month lengths. The same example gives 306, then mp 10, d 1 and m 1.
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began the previous March, so the example's 1969
    // becomes 1970.
    if (m <= 2) ++y;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", y, m, d, sod / 3600, (sod / 60) % 60,
                       sod % 60, rem / 1000);
}

std::string thousands(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three. In 1234567 that is before
        // index 1 (six left) and index 4 (three left); testing i keeps 123 from becoming ",123".
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string rtt_text(const Flow& flow) {
    // Both sources are in microseconds, so 1,500 prints as "1.5ms".
    auto rtt = flow.rtt_percentile(0.5);
    if (!rtt) rtt = flow.handshake_rtt_us;
    if (!rtt) return "-";
    return fmt::format("{:.1f}ms", static_cast<double>(*rtt) / 1000.0);
}

// Sections go from general to specific, with the findings last. A page over the limit therefore
// loses findings before it loses the header or the traffic tables.
std::string render(const CaptureIndex& index, std::span<const Finding> findings, const DigestLimits& limits) {
    std::string out;
    out.reserve(4096);
    digest_header(out, index);
    digest_protocols(out, index);
    digest_talkers(out, index, limits.talkers);
    digest_conversations(out, index, limits.conversations);
    digest_tcp_health(out, index);
    digest_app_sections(out, index);
    digest_findings_section(out, findings, limits.findings);
    if (out.size() > limits.max_bytes) {
        // out is longer than max_bytes here, so out[cut] is a valid read. If that byte continues a
        // character, cut steps back to the character's first byte and resize() drops it whole; a
        // limit inside "→" removes all of the arrow. The marker is added after the cut, on top of
        // those bytes.
        std::size_t cut = limits.max_bytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        out += "\n[digest truncated to fit its size ceiling]\n";
    }
    return out;
}

}  // namespace corvane::pcap
