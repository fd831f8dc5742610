#pragma once

// The one-pass index of a capture: a compact record per packet (with the
// offset that re-reads it), the conversation table, talkers, the protocol
// hierarchy and application statistics, with ceilings that are reported
// rather than silent. Built once on the blocking pool, then read-only.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pcap/dissect.hpp"
#include "pcap/flow.hpp"
#include "pcap/reader.hpp"

namespace corvane::pcap {

struct IndexLimits {
    std::uint64_t max_packets = 5'000'000;
    std::uint64_t max_flows = 500'000;
    std::uint64_t max_app_packets = 500'000;
};

inline constexpr std::uint32_t no_address = UINT32_MAX;

#pragma pack(push, 1)
struct PacketRecord {
    std::int64_t ts_us = 0;
    std::uint64_t offset = 0;
    std::uint64_t protocols = 0;
    std::uint32_t caplen = 0;
    std::uint32_t origlen = 0;
    std::uint32_t src = no_address;
    std::uint32_t dst = no_address;
    std::uint32_t payload_len = 0;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint16_t vlan_id = 0;
    std::uint16_t tcp_window = 0;
    std::uint8_t tcp_flags = 0;
    std::uint8_t ip_proto = 0;
    std::uint8_t tcp_events = 0;
    std::uint8_t ttl = 0;
    bool problem = false;
};
#pragma pack(pop)

// The record's fields that come from the packet's summary alone (not its
// addresses, place in the file or TCP events).
void copy_summary(const PacketSummary& s, PacketRecord& r);

struct StringHash {
    using is_transparent = void;
    SeededHash hash;
    std::size_t operator()(std::string_view s) const { return hash.bytes(s.data(), s.size()); }
};

struct IpDict {
    std::vector<IpAddr> addrs;

    std::uint32_t intern(const IpAddr& addr);

private:
    // Open addressing over ids plus one (0 is empty), at most half full: two
    // lookups a packet, so no node to chase.
    std::uint32_t& slot(const IpAddr& addr);

    std::vector<std::uint32_t> m_slots;
    SeededHash m_hash;
};

struct Talker {
    std::uint64_t tx_packets = 0;
    std::uint64_t rx_packets = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
};

class TopCounter {
public:
    explicit TopCounter(std::size_t limit) : m_limit(limit) {}
    void add(std::string_view key);
    // At most n (text, count), count descending, then text ascending.
    std::vector<std::pair<std::string, std::uint64_t>> top(std::size_t n) const;
    std::size_t size() const { return m_counts.size(); }
    std::size_t limit() const { return m_limit; }

private:
    std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> m_counts;
    std::size_t m_limit;
};

struct HttpStats {
    std::map<std::uint16_t, std::uint64_t> status_codes;
    TopCounter hosts{4096};
    TopCounter methods{16};
    std::uint64_t requests = 0;
    std::uint64_t responses = 0;
    std::uint64_t credential_requests = 0;
};

struct IcmpStats {
    std::vector<std::uint16_t> next_hop_mtus;
    TopCounter types{64};
    std::uint64_t messages = 0;
    std::uint64_t echo_requests = 0;
    std::uint64_t echo_replies = 0;
    std::uint64_t unreachable = 0;
    std::uint64_t time_exceeded = 0;
    std::uint64_t frag_needed = 0;
};

struct DnsKey {
    std::uint16_t id = 0;
    std::string name;
    bool operator==(const DnsKey&) const = default;
};

struct DnsKeyHash {
    SeededHash hash;
    std::size_t operator()(const DnsKey& k) const { return hash.bytes(k.name.data(), k.name.size()) ^ k.id; }
};

struct AppStats {
    static constexpr std::size_t max_dns_pending = 20'000;
    static constexpr std::size_t max_arp_addresses = 65'536;

    std::uint64_t dns_queries = 0, dns_responses = 0, dns_nxdomain = 0, dns_servfail = 0, dns_refused = 0;
    std::uint64_t dns_answered = 0, dns_rtt_sum_us = 0, dns_rtt_max_us = 0, dns_unanswered = 0;
    TopCounter dns_query_names{4096};
    TopCounter dns_failed_names{1024};
    std::unordered_map<DnsKey, std::int64_t, DnsKeyHash> dns_pending;

    std::uint64_t tls_client_hellos = 0, tls_server_hellos = 0, tls_alerts = 0, tls_fatal_alerts = 0;
    TopCounter tls_sni{4096};
    TopCounter tls_versions{16};
    TopCounter tls_alert_descriptions{64};

    HttpStats http;
    IcmpStats icmp;

    std::uint64_t arp_requests = 0, arp_replies = 0, arp_gratuitous = 0;
    std::unordered_map<IpAddr, std::set<MacAddr>, SeededHash> arp_claims;

    std::uint64_t dhcp_discover = 0, dhcp_offer = 0, dhcp_request = 0, dhcp_ack = 0, dhcp_nak = 0;
};

enum class FlowSort { bytes, packets, duration, retransmits, start };
std::optional<FlowSort> flow_sort_from_tag(std::string_view tag);
std::string_view flow_sort_tag(FlowSort sort);

struct CaptureIndex {
    std::string name;
    std::string format_name;
    std::uint64_t size_bytes = 0;
    LinkType link_type = LinkType::ethernet;
    std::uint32_t snaplen = 0;
    bool gzipped = false;

    std::vector<PacketRecord> records;
    std::vector<Flow> flows;
    IpDict ips;
    std::vector<Interface> interfaces;
    std::vector<PcapngSection> sections;
    AppStats app;
    ScanSummary scan;
    std::unordered_map<std::uint32_t, Talker> talkers;
    std::map<Proto, std::pair<std::uint64_t, std::uint64_t>> hierarchy;
    std::int64_t first_ts_us = 0;
    std::int64_t last_ts_us = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t snapped_packets = 0;
    std::uint64_t unattributed_packets = 0;
    std::uint64_t unattributed_bytes = 0;
    bool index_truncated = false;
    bool flow_table_truncated = false;
    bool app_stats_truncated = false;

    std::int64_t duration_us() const { return last_ts_us > first_ts_us ? last_ts_us - first_ts_us : 0; }
    std::vector<std::pair<IpAddr, Talker>> top_talkers(std::size_t n) const;
    std::vector<const Flow*> top_flows(FlowSort sort, std::size_t n) const;
};

// Reads the capture once. Fails only when the file cannot be opened or its
// header read; anything met later ends the pass and is recorded in `scan`.
std::expected<CaptureIndex, PcapError> build(const CaptureFile& file, IndexLimits limits);

// The packet time as the index keeps it: microseconds, saturated to i64.
inline std::int64_t signed_time(std::uint64_t timestamp_us) {
    return timestamp_us > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                : static_cast<std::int64_t>(timestamp_us);
}

}  // namespace corvane::pcap
