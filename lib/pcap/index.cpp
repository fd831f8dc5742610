/*
 * Turns one pass over a capture into a `CaptureIndex`. `build` feeds packets to
 * `Builder::observe`, which dissects each for its summary, interns the addresses, updates talkers
 * and the flow table, and appends a record. Packets of selected protocols are dissected a second
 * time for the application counters. `Builder::finish` has to come last, because it moves the
 * gathered state out. The ranking methods sort copies or pointers and leave the index as it was.
 */
#include "pcap/index.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

#include "pcap/huge_pages.hpp"

namespace corvane::pcap {

// Linear probing: returns the slot that holds this address, or the empty one where it belongs. The
// mask acts as a modulo only while the table size is a power of two, and the search for an unknown
// address ends only because `intern` keeps empty slots. The table must not be empty when this is
// called.
std::uint32_t& IpDict::slot(const IpAddr& addr) {
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t at = m_hash(addr) & mask;; at = (at + 1) & mask) {
        std::uint32_t& slot = m_slots[at];
        if (slot == 0 || addrs[slot - 1] == addr) return slot;
    }
}

// Absent ports, VLAN, IP protocol and TTL all become 0, so a record alone cannot tell a missing
// value from a real 0.
void copy_summary(const PacketSummary& s, PacketRecord& r) {
    r.protocols = s.protocols;
    r.payload_len = s.payload_len;
    r.src_port = s.src_port.value_or(0);
    r.dst_port = s.dst_port.value_or(0);
    r.vlan_id = s.vlan_id.value_or(0);
    r.tcp_window = s.tcp_window;
    r.tcp_flags = s.tcp_flags;
    r.ip_proto = s.ip_proto.value_or(0);
    r.ttl = s.ttl.value_or(0);
    r.problem = s.problem;
}

std::uint32_t IpDict::intern(const IpAddr& addr) {
    // Grows before the lookup, since a later rehash would leave `found` dangling. The first call
    // makes 256 slots; with 128 addresses held, the next call doubles them to 512 (129 * 2 = 258 >
    // 256), even for a known address.
    if ((addrs.size() + 1) * 2 > m_slots.size()) {
        m_slots.assign(std::max<std::size_t>(256, m_slots.size() * 2), 0);
        // The old slots were wiped, so each address is placed again under its unchanged id;
        // records already written stay valid.
        for (std::size_t id = 0; id < addrs.size(); ++id)
            slot(addrs[id]) = static_cast<std::uint32_t>(id + 1);
    }
    std::uint32_t& found = slot(addr);
    if (found == 0) {
        // The size after the push is the new id plus one, which is what a slot stores: the first
        // address stores 1 and returns id 0.
        addrs.push_back(addr);
        found = static_cast<std::uint32_t>(addrs.size());
    }
    return found - 1;
}

void TopCounter::add(std::string_view key) {
    // Looked up without building a string for keys already counted.
    if (auto it = m_counts.find(key); it != m_counts.end()) {
        ++it->second;
        return;
    }
    // At the limit new keys are dropped while known ones keep counting, so a key that first
    // appears late can be absent from `top` however frequent it is.
    if (m_counts.size() < m_limit) m_counts.emplace(std::string(key), 1);
}

std::vector<std::pair<std::string, std::uint64_t>> TopCounter::top(std::size_t n) const {
    std::vector<std::pair<std::string, std::uint64_t>> all(m_counts.begin(), m_counts.end());
    // Ties fall back to the text, so the result does not depend on the hash map's iteration order.
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
        if (x.second != y.second) return x.second > y.second;
        return x.first < y.first;
    });
    if (all.size() > n) all.resize(n);
    return all;
}

namespace {

// The entries must stay in the order of `FlowSort`, because `flow_sort_tag` uses the enum value as
// an index.
constexpr std::array<std::pair<FlowSort, std::string_view>, 5> sort_tags = {{
    {FlowSort::bytes, "bytes"},
    {FlowSort::packets, "packets"},
    {FlowSort::duration, "duration"},
    {FlowSort::retransmits, "retransmits"},
    {FlowSort::start, "start"},
}};

}  // namespace

std::optional<FlowSort> flow_sort_from_tag(std::string_view tag) {
    for (const auto& [sort, text] : sort_tags)
        if (text == tag) return sort;
    return std::nullopt;
}

std::string_view flow_sort_tag(FlowSort sort) {
    return sort_tags[static_cast<std::size_t>(sort)].second;
}

std::vector<std::pair<IpAddr, Talker>> CaptureIndex::top_talkers(std::size_t n) const {
    std::vector<std::pair<IpAddr, Talker>> all;
    all.reserve(talkers.size());
    for (const auto& [id, talker] : talkers) all.emplace_back(ips.addrs[id], talker);
    // Ranks by bytes sent and received together; equal totals are ordered by address, which keeps
    // the hash map's order out of the result.
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
        const std::uint64_t bx = x.second.tx_bytes + x.second.rx_bytes;
        const std::uint64_t by = y.second.tx_bytes + y.second.rx_bytes;
        if (bx != by) return bx > by;
        return x.first < y.first;
    });
    if (all.size() > n) all.resize(n);
    return all;
}

// The pointers lead into `flows`, so they hold only while the index lives and that vector is not
// changed.
std::vector<const Flow*> CaptureIndex::top_flows(FlowSort sort, std::size_t n) const {
    std::vector<const Flow*> all;
    all.reserve(flows.size());
    for (const Flow& f : flows) all.push_back(&f);
    auto key = [sort](const Flow* f) -> std::int64_t {
        switch (sort) {
            case FlowSort::bytes:
                // Totals are capped before the signed conversion, as a larger value would turn
                // negative and sort last.
                return static_cast<std::int64_t>(
                    std::min<std::uint64_t>(f->bytes[0] + f->bytes[1], INT64_MAX));
            case FlowSort::packets:
                return static_cast<std::int64_t>(
                    std::min<std::uint64_t>(f->packets[0] + f->packets[1], INT64_MAX));
            case FlowSort::duration:
                return f->duration_us();
            case FlowSort::retransmits:
                return f->retransmissions;
            case FlowSort::start:
                return f->first_us;
        }
        return 0;
    };
    // Start times rank earliest first, the other keys largest first. Being stable, the sort leaves
    // ties in the order of `flows`.
    std::stable_sort(all.begin(), all.end(), [&](const Flow* x, const Flow* y) {
        return sort == FlowSort::start ? key(x) < key(y) : key(x) > key(y);
    });
    if (all.size() > n) all.resize(n);
    return all;
}

namespace {

// Tests the summary's protocol bits alone, so packets with none of these protocols are spared the
// second dissection.
bool wanted_for_stats(const PacketSummary& s) {
    constexpr std::uint64_t mask = proto_bit(Proto::arp) | proto_bit(Proto::icmp) | proto_bit(Proto::dns) |
                                   proto_bit(Proto::mdns) | proto_bit(Proto::dhcp) | proto_bit(Proto::tls) |
                                   proto_bit(Proto::http);
    return (s.protocols & mask) != 0;
}

// Null when the field is absent, which lets callers test for a value and read it in one step.
const std::uint64_t* u64_field(const Dissection& d, std::string_view name) {
    const Field* f = d.field(name);
    return f ? f->value.u64() : nullptr;
}

const std::string* text_field(const Dissection& d, std::string_view name) {
    const Field* f = d.field(name);
    return f ? f->value.text() : nullptr;
}

// Gathers the state of one index: `observe` for each packet in turn, then `finish` once. Talkers,
// flows and the hierarchy are kept outside `m_index` until then.
class Builder {
public:
    Builder(const CaptureFile& file, IndexLimits limits) : m_limits(limits), m_table(limits.max_flows) {
        m_index.name = file.name;
        m_index.format_name = file.format_name;
        m_index.size_bytes = file.size_bytes;
        m_index.link_type = file.link_type;
        m_index.snaplen = file.snaplen;
        m_index.gzipped = file.gzipped;
        // The time bounds start at opposite extremes so that the first packet sets both; `finish`
        // resets them to 0 if none was recorded.
        m_index.first_ts_us = INT64_MAX;
        // A record per packet: a guess from the file size saves the copies of growing.
        reserve_huge(m_index.records, static_cast<std::size_t>(std::min<std::uint64_t>(
                                          limits.max_packets, file.size_bytes / 128)));
        // Likewise the conversations: growing moves every flow, and a flow is a few hundred bytes.
        m_table.reserve(file.size_bytes / 512);
        m_index.last_ts_us = INT64_MIN;
    }

    bool observe(const Packet& packet) {
        CaptureIndex& ix = m_index;
        // Checked before anything is counted, so the totals cover just the recorded packets. A
        // capture with exactly `max_packets` packets is not marked truncated; it takes one more to
        // set the flag.
        if (ix.records.size() >= m_limits.max_packets) {
            ix.index_truncated = true;
            return true;
        }
        const Dissection d = dissect(packet, false);
        const PacketSummary& s = d.summary;
        const std::int64_t ts = signed_time(packet.timestamp_us);
        ix.first_ts_us = std::min(ix.first_ts_us, ts);
        ix.last_ts_us = std::max(ix.last_ts_us, ts);
        ix.total_bytes += packet.origlen;
        if (packet.caplen < packet.origlen) ++ix.snapped_packets;
        // Each round clears the lowest set bit, so 0b1010 visits indexes 1 and 3. A packet counts
        // in full under each of its protocols, so the entries overlap and do not add up to the
        // capture's total.
        for (std::uint64_t bits = s.protocols & ~proto_bit(Proto::data); bits != 0; bits &= bits - 1) {
            auto& [packets, bytes] = m_hierarchy[static_cast<std::size_t>(std::countr_zero(bits))];
            packets += 1;
            bytes += packet.origlen;
        }
        PacketRecord r;
        if (s.src_ip) {
            r.src = ix.ips.intern(*s.src_ip);
            // This reference must be done with before the next `talker` call, which may resize the
            // list and move its entries.
            Talker& t = talker(r.src);
            t.tx_packets += 1;
            t.tx_bytes += packet.origlen;
        }
        if (s.dst_ip) {
            r.dst = ix.ips.intern(*s.dst_ip);
            Talker& t = talker(r.dst);
            t.rx_packets += 1;
            t.rx_bytes += packet.origlen;
        }
        r.tcp_events = m_table.observe(s, ts, packet.origlen).events;
        r.ts_us = ts;
        r.offset = packet.offset;
        r.caplen = packet.caplen;
        r.origlen = packet.origlen;
        copy_summary(s, r);
        ix.records.push_back(r);

        if (wanted_for_stats(s)) {
            // Past this ceiling only the application statistics stop; records, flows and talkers
            // carry on.
            if (m_detailed >= m_limits.max_app_packets) {
                ix.app_stats_truncated = true;
            } else {
                ++m_detailed;
                count_app(dissect_upper_layers(packet), ts);
            }
        }
        return false;
    }

    CaptureIndex finish(ScanSummary scan, const Scanner& scanner) {
        CaptureIndex& ix = m_index;
        ix.scan = scan;
        ix.interfaces = scanner.interfaces();
        ix.sections = scanner.sections();
        ix.unattributed_packets = m_table.unattributed_packets;
        ix.unattributed_bytes = m_table.unattributed_bytes;
        // No separate flag is kept: the table counts as truncated once any packet could not be
        // attributed to a flow.
        ix.flow_table_truncated = ix.unattributed_packets != 0;
        ix.flows = std::move(m_table.flows);
        // Queries still waiting are the unanswered ones, so the size is taken before the clear.
        // Queries that found the pending table full are not among them.
        ix.app.dns_unanswered = ix.app.dns_pending.size();
        ix.app.dns_pending.clear();
        if (ix.records.empty()) ix.first_ts_us = ix.last_ts_us = 0;
        for (std::size_t p = 0; p < m_hierarchy.size(); ++p)
            if (m_hierarchy[p].first != 0) ix.hierarchy.emplace(static_cast<Proto>(p), m_hierarchy[p]);
        ix.talkers.reserve(m_talkers.size());
        for (std::size_t id = 0; id < m_talkers.size(); ++id)
            ix.talkers.emplace(static_cast<std::uint32_t>(id), m_talkers[id]);
        // `ix` is a reference to a member, so without the explicit move the whole index would be
        // copied.
        return std::move(ix);
    }

private:
    // Looks fields up by name, and each block stands on its own, so one packet can add to several
    // groups of counters. `ts` serves only the DNS round-trip times.
    void count_app(const Dissection& d, std::int64_t ts) {
        AppStats& a = m_index.app;
        if (const auto* id = u64_field(d, "dns.id")) {
            const Field* resp = d.field("dns.flags.response");
            // `boolean()` yields a pointer, hence the test before the dereference. A missing or
            // non-boolean flag makes the message count as a query.
            const bool response = resp && resp->value.boolean() && *resp->value.boolean();
            const std::string* name_field = text_field(d, "dns.qry.name");
            const std::string name = name_field ? *name_field : std::string();
            const auto* rc = u64_field(d, "dns.rcode");
            const std::uint64_t rcode = rc ? *rc : 0;
            // Addresses are not part of the key, so queries from different hosts with the same id
            // and name share one entry.
            DnsKey key{static_cast<std::uint16_t>(*id % 65536), name};
            if (!response) {
                ++a.dns_queries;
                if (!name.empty()) a.dns_query_names.add(name);
                // A repeated query overwrites the time, so the round trip is measured from the
                // latest one. At the ceiling nothing is stored, not even a new time for a known
                // key.
                if (a.dns_pending.size() < AppStats::max_dns_pending) a.dns_pending[key] = ts;
            } else {
                ++a.dns_responses;
                if (rcode == 3) ++a.dns_nxdomain;
                if (rcode == 2) ++a.dns_servfail;
                if (rcode == 5) ++a.dns_refused;
                // Any nonzero code marks the name as failed, including codes without a counter of
                // their own.
                if (rcode != 0 && !name.empty()) a.dns_failed_names.add(name);
                if (auto it = a.dns_pending.find(key); it != a.dns_pending.end()) {
                    // Packets can be out of time order: a query at 500 and its response at 400
                    // give 0, where the unsigned cast below would make -100 enormous.
                    const std::int64_t t = std::max<std::int64_t>(0, ts - it->second);
                    // With the entry gone, a duplicate response still adds to `dns_responses` but
                    // not to the answered count or the round-trip figures.
                    a.dns_pending.erase(it);
                    ++a.dns_answered;
                    a.dns_rtt_sum_us += static_cast<std::uint64_t>(t);
                    a.dns_rtt_max_us = std::max(a.dns_rtt_max_us, static_cast<std::uint64_t>(t));
                }
            }
        }

        if (const auto* hs = u64_field(d, "tls.handshake.type")) {
            if (*hs == 1) {
                ++a.tls_client_hellos;
                if (const auto* sni = text_field(d, "tls.handshake.extensions_server_name"))
                    a.tls_sni.add(*sni);
            } else if (*hs == 2) {
                ++a.tls_server_hellos;
            }
        }
        if (const auto* v = text_field(d, "tls.record.version.name")) a.tls_versions.add(*v);
        if (const auto* level = u64_field(d, "tls.alert.level")) {
            ++a.tls_alerts;
            if (*level == 2) ++a.tls_fatal_alerts;
            if (const auto* desc = text_field(d, "tls.alert.description.name"))
                a.tls_alert_descriptions.add(*desc);
        }

        if (const auto* method = text_field(d, "http.request.method")) {
            ++a.http.requests;
            a.http.methods.add(*method);
            if (const auto* host = text_field(d, "http.host")) a.http.hosts.add(*host);
            // Only the presence of either header is noted, not its value, and a request with both
            // counts once.
            if (d.field("http.authorization") || d.field("http.cookie")) ++a.http.credential_requests;
        }
        if (const auto* code = u64_field(d, "http.response.code")) {
            ++a.http.responses;
            // Capped instead of wrapped: 70000 is filed under 65535, where a bare cast would give
            // 4464.
            a.http.status_codes[static_cast<std::uint16_t>(std::min<std::uint64_t>(*code, 65535))] += 1;
        }

        if (const auto* type = u64_field(d, "icmp.type")) {
            const auto* c = u64_field(d, "icmp.code");
            // A missing code is treated as 0, both in the label and in the test for code 4.
            const std::uint64_t code = c ? *c : 0;
            IcmpStats& icmp = a.icmp;
            ++icmp.messages;
            icmp.types.add(fmt::format("type {} code {}", *type, code));
            if (*type == 0) ++icmp.echo_replies;
            if (*type == 8) ++icmp.echo_requests;
            if (*type == 11) ++icmp.time_exceeded;
            if (*type == 3) ++icmp.unreachable;
            // These messages have already been counted as unreachable, so `frag_needed` is a
            // subset of that counter.
            if (*type == 3 && code == 4) {
                ++icmp.frag_needed;
                if (const auto* mtu = u64_field(d, "icmp.mtu")) {
                    const auto value = static_cast<std::uint16_t>(std::min<std::uint64_t>(*mtu, 65535));
                    // Keeps each MTU once, in the order first seen.
                    if (std::find(icmp.next_hop_mtus.begin(), icmp.next_hop_mtus.end(), value) ==
                        icmp.next_hop_mtus.end())
                        icmp.next_hop_mtus.push_back(value);
                }
            }
        }

        if (const auto* op = u64_field(d, "arp.opcode")) {
            if (*op == 1) ++a.arp_requests;
            if (*op == 2) ++a.arp_replies;
            const Field* g = d.field("arp.isgratuitous");
            // Counted on top of the request or reply, not instead of it.
            if (g && g->value.boolean() && *g->value.boolean()) ++a.arp_gratuitous;
            const Field* ip = d.field("arp.src.proto_ipv4");
            const Field* mac = d.field("arp.src.hw_mac");
            if (ip && ip->value.ip() && mac && mac->value.mac()) {
                auto it = a.arp_claims.find(*ip->value.ip());
                // At the ceiling new addresses are ignored, but a known one still gathers further
                // MACs. The set drops repeats, so more than one entry means that different MACs
                // claimed the address.
                if (it != a.arp_claims.end())
                    it->second.insert(*mac->value.mac());
                else if (a.arp_claims.size() < AppStats::max_arp_addresses)
                    a.arp_claims[*ip->value.ip()].insert(*mac->value.mac());
            }
        }

        if (const auto* type = u64_field(d, "dhcp.type")) {
            // Other message types are left uncounted.
            switch (*type) {
                case 1:
                    ++a.dhcp_discover;
                    break;
                case 2:
                    ++a.dhcp_offer;
                    break;
                case 3:
                    ++a.dhcp_request;
                    break;
                case 5:
                    ++a.dhcp_ack;
                    break;
                case 6:
                    ++a.dhcp_nak;
                    break;
                default:
                    break;
            }
        }
    }

    // Ids are dense, so talkers are counted in a list and handed over as the map at the end.
    Talker& talker(std::uint32_t id) {
        // `intern` gives out ids one at a time and each goes straight to this method, so the list
        // grows by at most one entry per call.
        if (id >= m_talkers.size()) m_talkers.resize(id + 1);
        return m_talkers[id];
    }

    IndexLimits m_limits;
    CaptureIndex m_index;
    // Packet and byte counts, indexed by the numeric value of `Proto`.
    std::array<std::pair<std::uint64_t, std::uint64_t>, proto_count> m_hierarchy{};
    std::vector<Talker> m_talkers;
    FlowTable m_table;
    // Packets given the second dissection so far, held against `max_app_packets`.
    std::uint64_t m_detailed = 0;
};

}  // namespace

std::expected<CaptureIndex, PcapError> build(const CaptureFile& file, IndexLimits limits) {
    auto scanner = Scanner::create(file.path, file.format);
    if (!scanner) return std::unexpected(scanner.error());
    Builder builder(file, limits);
    // The scan has to finish before `finish` runs, since that takes the interfaces and sections
    // from the scanner as the pass left them.
    const ScanSummary scan = scanner->for_each([&](const Packet& p) { return builder.observe(p); });
    return builder.finish(scan, *scanner);
}

}  // namespace corvane::pcap
