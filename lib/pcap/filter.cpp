/*
 * Compiles a packet filter expression and finds the packets of a capture that it selects.
 * Filter::compile() parses the text and stores each field's catalogue position in its node; the
 * constructor then adds the parent links that evaluation climbs. Filter::select() runs an
 * Evaluator on each packet, which takes values from the index record where it holds them and
 * otherwise from a dissection, fetched when a term first asks for it. The catalogue position ties
 * these steps together: it picks the rule in resolve(), the name looked up in a dissection and the
 * protocol bits that can rule a packet out unread.
 */
#include "pcap/filter.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace corvane::pcap {

namespace {

// A field's position here is its id, so FieldId and filter_field_owners depend on this order. The
// two booleans are needs_dissection and is_flag. The array size must equal the number of rows: a
// missing row would leave an empty name, which any text starts with, and suggestion_for() could
// offer it. Ids are stored as std::uint8_t, which limits the table to 256 rows.
constexpr std::array<FieldSpec, 90> catalogue = {{
    {"frame.number", "Packet number in the capture", false, false},
    {"frame.len", "Bytes on the wire", false, false},
    {"frame.cap_len", "Bytes actually captured", false, false},
    {"frame.time_epoch", "Capture time, microseconds since the epoch", false, false},
    {"frame.time_relative", "Microseconds since the first packet", false, false},
    {"frame.time_delta", "Microseconds since the previous packet", false, false},
    {"frame.snapped", "The capture snaplen truncated this packet", false, true},
    {"frame.malformed", "A layer could not be dissected", false, true},
    {"eth.src", "Source MAC address", true, false},
    {"eth.dst", "Destination MAC address", true, false},
    {"eth.addr", "Either MAC address", true, false},
    {"eth.type", "EtherType", true, false},
    {"vlan.id", "802.1Q VLAN identifier", false, false},
    {"ip.src", "Source address (IPv4 or IPv6)", false, false},
    {"ip.dst", "Destination address (IPv4 or IPv6)", false, false},
    {"ip.addr", "Either address", false, false},
    {"ip.ttl", "Time to live / hop limit", false, false},
    {"ip.proto", "IP protocol number", false, false},
    {"tcp.srcport", "TCP source port", false, false},
    {"tcp.dstport", "TCP destination port", false, false},
    {"tcp.port", "Either TCP port", false, false},
    {"tcp.len", "TCP payload length", false, false},
    {"tcp.window", "Advertised receive window", false, false},
    {"tcp.flags.syn", "SYN flag", false, true},
    {"tcp.flags.ack", "ACK flag", false, true},
    {"tcp.flags.fin", "FIN flag", false, true},
    {"tcp.flags.reset", "RST flag", false, true},
    {"tcp.flags.push", "PSH flag", false, true},
    {"tcp.flags.urg", "URG flag", false, true},
    {"tcp.flags.ece", "ECE flag", false, true},
    {"tcp.flags.cwr", "CWR flag", false, true},
    {"tcp.analysis.retransmission", "Corvane judged this a retransmission", false, true},
    {"tcp.analysis.duplicate_ack", "A duplicate acknowledgement", false, true},
    {"tcp.analysis.out_of_order", "Arrived out of sequence", false, true},
    {"tcp.analysis.zero_window", "Advertised a zero receive window", false, true},
    {"udp.srcport", "UDP source port", false, false},
    {"udp.dstport", "UDP destination port", false, false},
    {"udp.port", "Either UDP port", false, false},
    {"dns.id", "DNS transaction identifier", true, false},
    {"dns.qry.name", "Queried name", true, false},
    {"dns.qry.type", "Query type number", true, false},
    {"dns.rcode", "Response code (0 = no error)", true, false},
    {"dns.flags.response", "Is a response rather than a query", true, true},
    {"dns.count.answers", "Answer record count", true, false},
    {"tls.record.content_type", "TLS record content type", true, false},
    {"tls.handshake.type", "TLS handshake message type", true, false},
    {"tls.handshake.extensions_server_name", "SNI host name", true, false},
    {"tls.alert.level", "TLS alert level (2 = fatal)", true, false},
    {"tls.alert.description", "TLS alert code", true, false},
    {"http.request.method", "HTTP method", true, false},
    {"http.request.uri", "Request URI", true, false},
    {"http.host", "HTTP Host header", true, false},
    {"http.user_agent", "HTTP User-Agent", true, false},
    {"http.response.code", "HTTP status code", true, false},
    {"icmp.type", "ICMP type", true, false},
    {"icmp.code", "ICMP code", true, false},
    {"icmp.mtu", "Next-hop MTU from a fragmentation-needed message", true, false},
    {"arp.opcode", "ARP operation (1 request, 2 reply)", true, false},
    {"arp.src.proto_ipv4", "ARP sender IPv4 address", true, false},
    {"arp.isgratuitous", "Sender and target addresses are the same", true, true},
    {"dhcp.type", "DHCP message type", true, false},
    {"bgp.type", "BGP message type (3 = NOTIFICATION)", true, false},
    {"bgp.notify.major_error", "BGP notification error code", true, false},
    {"bgp.notify.reason", "Why the BGP session was torn down", true, false},
    {"ospf.msg", "OSPF packet type (1 = Hello)", true, false},
    {"ospf.area_id", "OSPF area", true, false},
    {"ospf.srcrouter", "OSPF source router id", true, false},
    {"vrrp.virt_rtr_id", "VRRP group", true, false},
    {"vrrp.prio", "VRRP priority (0 = resigning, 255 = address owner)", true, false},
    {"hsrp.state", "HSRP state (16 = Active, 8 = Standby)", true, false},
    {"hsrp.group", "HSRP group", true, false},
    {"hsrp.priority", "HSRP priority", true, false},
    {"lldp.tlv.system.name", "LLDP neighbour system name", true, false},
    {"lldp.port.id", "LLDP neighbour port id", true, false},
    {"cdp.deviceid", "CDP neighbour device id", true, false},
    {"cdp.portid", "CDP neighbour port id", true, false},
    {"stp.flags.tc", "STP topology change", true, true},
    {"stp.root.hw", "STP root bridge id", true, false},
    {"stp.root.cost", "STP root path cost", true, false},
    {"ntp.stratum", "NTP stratum (16 = unsynchronized)", true, false},
    {"ntp.flags.mode", "NTP mode (3 = client, 4 = server)", true, false},
    {"snmp.version", "SNMP version (0 = v1, 1 = v2c, 3 = v3)", true, false},
    {"snmp.pdu_type", "SNMP PDU type", true, false},
    {"radius.code", "RADIUS code (3 = Access-Reject)", true, false},
    {"radius.username", "RADIUS user name", true, false},
    {"tacplus.type", "TACACS+ type (1 = Authentication)", true, false},
    {"tacplus.flags.unencrypted", "TACACS+ body sent unencrypted", true, true},
    {"syslog.severity", "Syslog severity (0 = emergency, 3 = error)", true, false},
    {"syslog.msg", "Syslog message text", true, false},
    {"dhcp.option.hostname", "Client-supplied host name", true, false},
}};

// Places in the catalogue of the fields with fixed rules.
enum FieldId : std::uint8_t {
    frame_number,
    frame_len,
    frame_cap_len,
    frame_time_epoch,
    frame_time_relative,
    frame_time_delta,
    frame_snapped,
    frame_malformed,
    eth_src,
    eth_dst,
    eth_addr,
    eth_type,
    vlan_id,
    ip_src,
    ip_dst,
    ip_addr,
    ip_ttl,
    ip_proto,
    // resolve() tests the ids from here to tcp_analysis_zero_window as one range, so they stay
    // together, and a TCP field added among them needs its own case there.
    tcp_srcport,
    tcp_dstport,
    tcp_port,
    tcp_len,
    tcp_window,
    tcp_flags_syn,
    tcp_flags_ack,
    tcp_flags_fin,
    tcp_flags_reset,
    tcp_flags_push,
    tcp_flags_urg,
    tcp_flags_ece,
    tcp_flags_cwr,
    tcp_analysis_retransmission,
    tcp_analysis_duplicate_ack,
    tcp_analysis_out_of_order,
    tcp_analysis_zero_window,
    udp_srcport,
    udp_dstport,
    udp_port,
};
// These pin three anchors, so a shift in just one of the two lists fails to build. The order
// between the anchors has to be kept by hand: two names swapped there would each read the other's
// value.
static_assert(catalogue[tcp_window].name == "tcp.window");
static_assert(catalogue[udp_port].name == "udp.port");
static_assert(catalogue[eth_addr].name == "eth.addr");

// Each decoder marks its protocol before it adds a layer, so a field of these
// prefixes is only ever found in a packet whose record has one of the bits.
constexpr std::uint64_t filter_owner_bits(std::string_view name) {
    constexpr std::array<std::pair<std::string_view, std::uint64_t>, 19> owners = {{
        {"eth.", proto_bit(Proto::eth)},       {"dns.", proto_bit(Proto::dns) | proto_bit(Proto::mdns)},
        {"tls.", proto_bit(Proto::tls)},       {"http.", proto_bit(Proto::http)},
        {"icmp.", proto_bit(Proto::icmp)},     {"arp.", proto_bit(Proto::arp)},
        {"dhcp.", proto_bit(Proto::dhcp)},     {"bgp.", proto_bit(Proto::bgp)},
        {"ospf.", proto_bit(Proto::ospf)},     {"vrrp.", proto_bit(Proto::vrrp)},
        {"hsrp.", proto_bit(Proto::hsrp)},     {"lldp.", proto_bit(Proto::lldp)},
        {"cdp.", proto_bit(Proto::cdp)},       {"stp.", proto_bit(Proto::stp)},
        {"ntp.", proto_bit(Proto::ntp)},       {"snmp.", proto_bit(Proto::snmp)},
        {"radius.", proto_bit(Proto::radius)}, {"tacplus.", proto_bit(Proto::tacacs)},
        {"syslog.", proto_bit(Proto::syslog)},
    }};
    for (const auto& [prefix, bits] : owners)
        if (name.starts_with(prefix)) return bits;
    // A prefix with no entry gets all bits, which rules out no packet that has a protocol marked.
    // A new dissected field then still works, but more packets are read for it.
    return ~std::uint64_t{0};
}

// Worked out at compile time: dns.qry.name gets the dns and mdns bits, while tcp.port, which the
// record answers, gets all 64.
constexpr std::array<std::uint64_t, catalogue.size()> filter_field_owners = [] {
    std::array<std::uint64_t, catalogue.size()> out{};
    for (std::size_t i = 0; i < catalogue.size(); ++i)
        out[i] = catalogue[i].needs_dissection ? filter_owner_bits(catalogue[i].name) : ~std::uint64_t{0};
    return out;
}();

// compile() refuses a bare protocol name that is not listed here, so a new decoder needs its entry
// before a filter can name the protocol.
constexpr std::array<Proto, 27> dissected_protocols = {
    Proto::eth,  Proto::vlan, Proto::arp,  Proto::ipv4,   Proto::ipv6,   Proto::icmp,   Proto::icmpv6,
    Proto::igmp, Proto::tcp,  Proto::udp,  Proto::dns,    Proto::mdns,   Proto::dhcp,   Proto::tls,
    Proto::http, Proto::bgp,  Proto::ospf, Proto::vrrp,   Proto::hsrp,   Proto::lldp,   Proto::cdp,
    Proto::stp,  Proto::ntp,  Proto::snmp, Proto::radius, Proto::tacacs, Proto::syslog,
};

std::string eval_ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

char lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Byte by byte after ASCII lower-casing; a prefix orders first.
int compare_folded(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so that bytes from 0x80 up sort after ASCII whether or not char is
        // signed.
        const auto x = static_cast<unsigned char>(lower_char(a[i]));
        const auto y = static_cast<unsigned char>(lower_char(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Decodes UTF-8 so that the edit distance counts characters, not bytes. Nothing is validated: the
// lead byte alone sets the length, cut off at the end of the string, so malformed text still gives
// some value and is not read past its end.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        n = std::min(n, s.size() - i);
        // For n of 2, 3 or 4 the mask is 0x1F, 0x0F or 0x07, the lead byte's payload bits. C3 A9
        // gives 3, then (3 << 6) | 0x29 = 0xE9.
        char32_t c = n == 1 ? lead : lead & (0xFFu >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        out.push_back(c);
        i += n;
    }
    return out;
}

// Levenshtein distance with one row in place of the full table. Before pass i, row[j] is the cost
// of turning the first i - 1 characters of a into the first j of b. If one side is empty, the
// result is the other's length.
std::size_t distance_of(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string_view last_part(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Tries three rules from strict to loose: a shared prefix in either direction, an equal last part,
// then the smallest edit distance up to 2. `tcp.flags` gives tcp.flags.syn, the first row with
// that prefix; `http.code` gives http.response.code by its last part; `tcp.prot` gives tcp.port at
// distance 2. The result points into the catalogue, not into the local lower-cased copy.
std::optional<std::string_view> suggestion_for(std::string_view written) {
    const std::string lower = eval_ascii_lower(written);
    for (const FieldSpec& f : catalogue)
        if (f.name.starts_with(lower) || std::string_view(lower).starts_with(f.name)) return f.name;
    const std::string_view part = last_part(lower);
    if (!part.empty())
        for (const FieldSpec& f : catalogue)
            if (last_part(f.name) == part) return f.name;
    const std::vector<char32_t> chars = code_points(lower);
    std::optional<std::string_view> best;
    // One above the largest distance accepted, so the first candidate within 2 is taken and best
    // is set before the tie test reads its size.
    std::size_t best_distance = 3;
    for (const FieldSpec& f : catalogue) {
        // The distance is at least the difference in length: a long paste stays cheap.
        const std::size_t length = f.name.size();
        if (std::max(length, chars.size()) - std::min(length, chars.size()) > 2) continue;
        const std::size_t d = distance_of(chars, code_points(f.name));
        if (d > 2) continue;
        if (d < best_distance || (d == best_distance && length < best->size())) {
            best = f.name;
            best_distance = d;
        }
    }
    return best;
}

// Wants an exact match, case included: `TCP.Port` fails here and gets tcp.port as its hint.
// needs_dissection is raised but never cleared, so one variable can gather the answer over a whole
// expression.
std::expected<std::uint8_t, FilterError> check_field(std::string_view name, std::size_t position,
                                                     bool& needs_dissection) {
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        if (catalogue[i].name != name) continue;
        if (catalogue[i].needs_dissection) needs_dissection = true;
        return static_cast<std::uint8_t>(i);
    }
    const auto hint = suggestion_for(name);
    return std::unexpected(
        FilterError{fmt::format("unknown field `{}`{}", name,
                                hint ? fmt::format(" \u2014 did you mean `{}`?", *hint) : ""),
                    position});
}

// One value of a field for one packet; texts point into the dissection.
struct Actual {
    Value::Kind kind = Value::Kind::num;
    i128 num = 0;
    std::string_view text;
    IpAddr ip;
    MacAddr mac{};
};

struct Resolved {
    // Two places are enough for the fields that name either end of a packet. add() does not check
    // the bound, so a rule in resolve() must add at most two.
    std::array<Actual, 2> values;
    std::uint8_t count = 0;  // 0: absent
    // Set for the either-end fields, even if just one value was found; it changes how leaf() reads
    // !=.
    bool many = false;

    void add(Actual a) { values[count++] = a; }
};

// i128 holds the full range of both 64-bit integer types, so values of either sign compare without
// wrapping.
Actual num(i128 v) {
    return {Value::Kind::num, v, {}, {}, {}};
}

// Has to agree with render_value() on the same value, or comparing unlike kinds as text would miss
// equal ones.
std::string render_actual(const Actual& a) {
    switch (a.kind) {
        case Value::Kind::num:
            return i128_to_string(a.num);
        case Value::Kind::text:
            return std::string(a.text);
        case Value::Kind::ip:
            return a.ip.to_string();
        case Value::Kind::mac:
            return format_mac(a.mac.data());
        default:
            return {};
    }
}

bool in_network(const IpAddr& addr, const Cidr& net) {
    if (addr.v6 != net.addr.v6 || net.prefix > (addr.v6 ? 128 : 32)) return false;
    const unsigned whole = net.prefix / 8, rest = net.prefix % 8;
    for (unsigned i = 0; i < whole; ++i)
        if (addr.bytes[i] != net.addr.bytes[i]) return false;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (addr.bytes[whole] & mask) == (net.addr.bytes[whole] & mask);
}

template <typename T>
int order_of(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Settles contains, in and network literals first, since they do not fit an ordering. What remains
// is reduced to one three-way result, which the last switch reads.
bool compare_one(const Actual& a, CmpOp op, const Value& literal) {
    if (op == CmpOp::contains) {
        // Works on the text form of any kind: port 8080 contains 80. An empty needle is found in
        // everything.
        const std::string haystack = eval_ascii_lower(render_actual(a));
        const std::string needle = eval_ascii_lower(render_value(literal));
        return haystack.find(needle) != std::string::npos;
    }
    if (op == CmpOp::in) {
        const auto* set = std::get_if<std::vector<Value>>(&literal.v);
        if (!set) return compare_one(a, CmpOp::eq, literal);
        return std::any_of(set->begin(), set->end(),
                           [&](const Value& e) { return compare_one(a, CmpOp::eq, e); });
    }
    if (const auto* net = std::get_if<Cidr>(&literal.v)) {
        if (a.kind != Value::Kind::ip) return false;
        const bool member = in_network(a.ip, *net);
        return op == CmpOp::eq ? member : op == CmpOp::ne ? !member : false;
    }
    int c = 0;
    if (a.kind == Value::Kind::num && literal.kind() == Value::Kind::num) {
        c = order_of(a.num, std::get<i128>(literal.v));
    } else if (a.kind == Value::Kind::text && literal.kind() == Value::Kind::text) {
        c = compare_folded(a.text, std::get<std::string>(literal.v));
    } else if (a.kind == Value::Kind::ip && literal.kind() == Value::Kind::ip) {
        c = order_of(a.ip, std::get<IpAddr>(literal.v));
    } else if (a.kind == Value::Kind::mac && literal.kind() == Value::Kind::mac) {
        c = order_of(a.mac, std::get<MacAddr>(literal.v));
    } else {
        // Unlike kinds meet as text: the number 443 equals the string "443". Ordering goes by
        // character here, so 9 comes after "10".
        c = compare_folded(render_actual(a), render_value(literal));
    }
    switch (op) {
        case CmpOp::eq:
            return c == 0;
        case CmpOp::ne:
            return c != 0;
        case CmpOp::gt:
            return c > 0;
        case CmpOp::ge:
            return c >= 0;
        case CmpOp::lt:
            return c < 0;
        case CmpOp::le:
            return c <= 0;
        default:
            return false;
    }
}

// Booleans become 1 or 0, the form the record's flags take, so leaf() can test both alike. The
// caller treats nullopt as an absent field.
std::optional<Actual> actual_of(const FieldValue& v) {
    Actual a;
    switch (v.kind()) {
        case FieldValue::Kind::u64:
            return num(*v.u64());
        case FieldValue::Kind::i64:
            return num(*v.i64());
        case FieldValue::Kind::f64:
            return num(millionths(*v.f64()));
        case FieldValue::Kind::bool_:
            return num(*v.boolean() ? 1 : 0);
        case FieldValue::Kind::text:
            a.kind = Value::Kind::text;
            a.text = *v.text();
            return a;
        case FieldValue::Kind::ip:
            a.kind = Value::Kind::ip;
            a.ip = *v.ip();
            return a;
        case FieldValue::Kind::mac:
            a.kind = Value::Kind::mac;
            a.mac = *v.mac();
            return a;
    }
    return std::nullopt;
}

struct Evaluator {
    const Expr& expr;
    // Parent of each node by id, as built in Filter's constructor; eval() climbs by it.
    const std::vector<std::uint32_t>& parent;
    const CaptureIndex& index;
    std::size_t n;
    // Either the whole dissection, or a source asked when a field needs it.
    const Dissection* dissection;
    // If this and dissection are both null, fields that need a dissection count as absent.
    DissectionSource* source = nullptr;
    // Set when the source had no dissection to give, so that matches() can reject the packet. It
    // is mutable because evaluation is const throughout.
    mutable bool unavailable = false;

    const Dissection* dissection_for(std::uint8_t id) const {
        if (dissection || !source) return dissection;
        // A record with none of the field's protocol bits cannot hold the field, so dns.id costs
        // no read on a packet without DNS. This is absence, not failure, and unavailable stays as
        // it was.
        if ((index.records[n].protocols & filter_field_owners[id]) == 0) return nullptr;
        const Dissection* d = source->get();
        if (!d) unavailable = true;
        return d;
    }

    // Finds the field's values for packet n. Fields with an id of their own are answered from the
    // index record, apart from eth.addr; the rest are looked up by name in the dissection. A count
    // of 0 means that the packet lacks the field.
    Resolved resolve(std::uint8_t id) const {
        const PacketRecord& r = index.records[n];
        Resolved out;
        const bool has_tcp = (r.protocols & proto_bit(Proto::tcp)) != 0;
        const bool has_udp = (r.protocols & proto_bit(Proto::udp)) != 0;
        const auto address = [&](std::uint32_t ip_id) {
            Actual a;
            a.kind = Value::Kind::ip;
            a.ip = index.ips.addrs[ip_id];
            return a;
        };
        const std::uint32_t src = r.src, dst = r.dst;
        // An id outside the address table means that the packet has no such address; the test also
        // keeps address() within the table.
        const bool src_named = src < index.ips.addrs.size(), dst_named = dst < index.ips.addrs.size();
        switch (id) {
            case frame_number:
                out.add(num(static_cast<i128>(n) + 1));
                return out;
            case frame_len:
                out.add(num(r.origlen));
                return out;
            case frame_cap_len:
                out.add(num(r.caplen));
                return out;
            case frame_time_epoch:
                out.add(num(r.ts_us));
                return out;
            case frame_time_relative:
                // Widened before subtracting, so it cannot overflow; a packet stamped before
                // first_ts_us gets a negative value.
                out.add(num(static_cast<i128>(r.ts_us) - index.first_ts_us));
                return out;
            case frame_time_delta:
                // The first packet has no predecessor and gets 0, which also keeps n - 1 from
                // wrapping.
                out.add(num(n == 0 ? 0 : static_cast<i128>(r.ts_us) - index.records[n - 1].ts_us));
                return out;
            case frame_snapped:
                out.add(num(r.caplen < r.origlen ? 1 : 0));
                return out;
            case frame_malformed:
                out.add(num(r.problem ? 1 : 0));
                return out;
            case vlan_id:
                if (r.protocols & proto_bit(Proto::vlan)) out.add(num(r.vlan_id));
                return out;
            case ip_src:
                if (src_named) out.add(address(src));
                return out;
            case ip_dst:
                if (dst_named) out.add(address(dst));
                return out;
            case ip_addr:
                out.many = true;
                if (src_named) out.add(address(src));
                if (dst_named) out.add(address(dst));
                return out;
            case ip_ttl:
                // A record value of 0 counts as absent, here and for ip_proto below.
                if (r.ttl != 0) out.add(num(r.ttl));
                return out;
            case ip_proto:
                if (r.ip_proto != 0) out.add(num(r.ip_proto));
                return out;
            case eth_addr:
                out.many = true;
                if (const Dissection* d = dissection_for(id)) {
                    // A field that is missing or holds no MAC address is passed over, so there may
                    // be zero, one or two values.
                    for (std::string_view name : {"eth.src", "eth.dst"}) {
                        const Field* f = d->field(name);
                        if (f && f->value.mac()) out.add(*actual_of(f->value));
                    }
                }
                return out;
            default:
                break;
        }
        if (id >= tcp_srcport && id <= tcp_analysis_zero_window) {
            // TCP and UDP share the record's port members, so without this test tcp.port would
            // also match UDP packets.
            if (!has_tcp) return out;
            switch (id) {
                case tcp_srcport:
                    out.add(num(r.src_port));
                    break;
                case tcp_dstport:
                    out.add(num(r.dst_port));
                    break;
                case tcp_port:
                    out.many = true;
                    out.add(num(r.src_port));
                    out.add(num(r.dst_port));
                    break;
                case tcp_len:
                    out.add(num(r.payload_len));
                    break;
                // From the record on both paths, so that adding a term that
                // needs a dissection never changes what this one selects.
                case tcp_window:
                    out.add(num(r.tcp_window));
                    break;
                case tcp_flags_fin:
                    // Bits are numbered as in the TCP header's flags byte, FIN lowest. A SYN-ACK
                    // carries 0x12, bits 1 and 4, so syn and ack give 1 and the rest 0.
                    out.add(num((r.tcp_flags >> 0) & 1));
                    break;
                case tcp_flags_syn:
                    out.add(num((r.tcp_flags >> 1) & 1));
                    break;
                case tcp_flags_reset:
                    out.add(num((r.tcp_flags >> 2) & 1));
                    break;
                case tcp_flags_push:
                    out.add(num((r.tcp_flags >> 3) & 1));
                    break;
                case tcp_flags_ack:
                    out.add(num((r.tcp_flags >> 4) & 1));
                    break;
                case tcp_flags_urg:
                    out.add(num((r.tcp_flags >> 5) & 1));
                    break;
                case tcp_flags_ece:
                    out.add(num((r.tcp_flags >> 6) & 1));
                    break;
                case tcp_flags_cwr:
                    out.add(num((r.tcp_flags >> 7) & 1));
                    break;
                case tcp_analysis_retransmission:
                    // The event bits run from 0 to 3 in the order of these cases and have to match
                    // what fills tcp_events.
                    out.add(num((r.tcp_events >> 0) & 1));
                    break;
                case tcp_analysis_duplicate_ack:
                    out.add(num((r.tcp_events >> 1) & 1));
                    break;
                case tcp_analysis_out_of_order:
                    out.add(num((r.tcp_events >> 2) & 1));
                    break;
                case tcp_analysis_zero_window:
                    out.add(num((r.tcp_events >> 3) & 1));
                    break;
                default:
                    break;
            }
            return out;
        }
        if (id >= udp_srcport && id <= udp_port) {
            if (!has_udp) return out;
            if (id == udp_srcport) out.add(num(r.src_port));
            if (id == udp_dstport) out.add(num(r.dst_port));
            if (id == udp_port) {
                out.many = true;
                out.add(num(r.src_port));
                out.add(num(r.dst_port));
            }
            return out;
        }
        if (const Dissection* d = dissection_for(id)) {
            if (const Field* f = d->field(catalogue[id].name))
                if (auto a = actual_of(f->value)) out.add(*a);
        }
        return out;
    }

    // Decides one term. An absent field makes every comparison false, != included: on a UDP packet
    // `tcp.port != 80` is false, while `not tcp.port == 80` is true.
    bool leaf(const ExprNode& node) const {
        if (node.kind == ExprNode::Kind::proto)
            return (index.records[n].protocols & proto_bit(node.proto)) != 0;
        const Resolved r = resolve(node.field_id);
        if (r.count == 0) return false;
        const auto begin = r.values.begin(), end = r.values.begin() + r.count;
        if (node.kind == ExprNode::Kind::present) {
            // A bare name asks whether the field exists, but for a flag whether it is set:
            // tcp.flags.syn has the value 0 on a TCP packet without SYN and must not match there.
            if (!catalogue[node.field_id].is_flag) return true;
            static const Value zero{i128{0}};
            return std::all_of(begin, end, [](const Actual& a) { return compare_one(a, CmpOp::ne, zero); });
        }
        const auto holds = [&](const Actual& a) { return compare_one(a, node.op, node.value); };
        // With two values, == needs one match but != needs both to differ. For ports 50000 and
        // 443, `tcp.port == 443` is true and `tcp.port != 443` false; any_of would make both true.
        if (r.many && node.op == CmpOp::ne) return std::all_of(begin, end, holds);
        return std::any_of(begin, end, holds);
    }

    // Goes left before right and stops once the result is settled, so a costly term on the right
    // is not reached when the left decides. A not, a change of operator or nesting on the right
    // still recurses and uses stack.
    bool eval(std::uint32_t id) const {
        const ExprNode& node = expr.at(id);
        switch (node.kind) {
            case ExprNode::Kind::not_:
                return !eval(node.left);
            case ExprNode::Kind::and_:
            case ExprNode::Kind::or_: {
                // A chain of one operator is a left-leaning spine: walk it in a
                // loop, so that a long "a or b or ..." costs no stack.
                const bool decisive = node.kind == ExprNode::Kind::or_;
                // Ends at the leftmost operand, the first node down the left side whose kind
                // differs from this one's.
                std::uint32_t at = id;
                while (expr.at(at).kind == node.kind) at = expr.at(at).left;
                bool value = eval(at);
                // Climbs back, taking one right operand per level. `a or b or c` is stored as ((a
                // or b) or c): a is evaluated first, then b at the inner node, then c at id, where
                // the loop ends. A true value ends an or early, a false one ends an and.
                for (std::uint32_t up = parent[at];; up = parent[up]) {
                    if (value == decisive) return decisive;
                    value = eval(expr.at(up).right);
                    if (up == id) return value;
                }
            }
            default:
                return leaf(node);
        }
    }
};

}  // namespace

std::span<const FieldSpec> filter_fields() {
    return catalogue;
}

// A packet needs at least one of these bits to hold the field. Fields answered by the record and
// unknown names both give all bits, so the result does not tell whether a name exists.
std::uint64_t field_protocols(std::string_view name) {
    for (std::size_t i = 0; i < catalogue.size(); ++i)
        if (catalogue[i].name == name) return filter_field_owners[i];
    return ~std::uint64_t{0};
}

// Case counts, which is why suggestion_for() lower-cases first. `prot` and `port` are 2 apart, as
// a swap costs two substitutions.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    return distance_of(code_points(a), code_points(b));
}

// compare_one() matches on this text, so a change of format here changes which packets a filter
// selects.
std::string render_value(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::num:
            return i128_to_string(std::get<i128>(value.v));
        case Value::Kind::text:
            return std::get<std::string>(value.v);
        case Value::Kind::ip:
            return std::get<IpAddr>(value.v).to_string();
        case Value::Kind::cidr: {
            const Cidr& c = std::get<Cidr>(value.v);
            return fmt::format("{}/{}", c.addr.to_string(), c.prefix);
        }
        case Value::Kind::mac:
            return format_mac(std::get<MacAddr>(value.v).data());
        case Value::Kind::set: {
            std::string out;
            for (const Value& e : std::get<std::vector<Value>>(value.v)) {
                if (!out.empty()) out += ", ";
                out += render_value(e);
            }
            return "{" + out + "}";
        }
    }
    return {};
}

// Checks the names once, in a walk over the parsed tree, so that evaluation can use field_id
// without testing it. The first error met ends the walk.
std::expected<Filter, FilterError> Filter::compile(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    Expr expr = std::move(*parsed);
    bool needs = false;
    // Depth first, left before right, with a stack of our own.
    std::vector<std::uint32_t> stack{expr.root};
    while (!stack.empty()) {
        // Taken by reference because the field id found below is written back into the tree.
        ExprNode& node = expr.nodes[stack.back()];
        stack.pop_back();
        switch (node.kind) {
            case ExprNode::Kind::proto: {
                const Proto p = node.proto;
                if (std::find(dissected_protocols.begin(), dissected_protocols.end(), p) ==
                    dissected_protocols.end()) {
                    std::string names;
                    for (Proto d : dissected_protocols) {
                        if (!names.empty()) names += ", ";
                        names += proto_name(d);
                    }
                    return std::unexpected(FilterError{
                        fmt::format(
                            "Corvane names `{}` but does not dissect it yet, so this filter could only "
                            "ever match nothing. Dissected protocols: {}",
                            proto_name(p), names),
                        0});
                }
                break;
            }
            case ExprNode::Kind::present:
            case ExprNode::Kind::compare: {
                const std::size_t at = node.kind == ExprNode::Kind::present ? 0 : node.position;
                auto id = check_field(node.field, at, needs);
                if (!id) return std::unexpected(std::move(id.error()));
                node.field_id = *id;
                break;
            }
            case ExprNode::Kind::not_:
                stack.push_back(node.left);
                break;
            case ExprNode::Kind::and_:
            case ExprNode::Kind::or_:
                // Right is pushed first so that left is popped first, and the leftmost error is
                // the one reported.
                stack.push_back(node.right);
                stack.push_back(node.left);
                break;
        }
    }
    return Filter(std::move(expr), needs);
}

// m_parent takes its size from m_expr, as expr has already been moved from, so the class has to
// declare m_expr before m_parent. Field ids must be filled in by then, which compile() sees to.
Filter::Filter(Expr expr, bool needs_dissection)
    : m_expr(std::move(expr)),
      m_parent(m_expr.nodes.size(), ExprNode::none),
      m_needs_dissection(needs_dissection) {
    for (std::uint32_t id = 0; id < m_expr.nodes.size(); ++id) {
        const ExprNode& node = m_expr.nodes[id];
        // The root keeps none as its parent. Each node may hang under one parent only, or eval()
        // would climb into the wrong branch.
        if (node.left != ExprNode::none) m_parent[node.left] = id;
        if (node.right != ExprNode::none) m_parent[node.right] = id;
        // Tested before the catalogue lookups, since compile() sets field_id for these two kinds
        // only. A field under eth. makes select() have the link layer dissected as well.
        const bool names_field = node.kind == ExprNode::Kind::present || node.kind == ExprNode::Kind::compare;
        if (names_field && catalogue[node.field_id].needs_dissection &&
            catalogue[node.field_id].name.starts_with("eth."))
            m_needs_lower_layers = true;
    }
}

// Uses the record alone, so `not dns.id` would hold for every packet. select() comes here only
// when no field of the filter needs a dissection.
bool Filter::matches_index(const CaptureIndex& index, std::size_t n) const {
    return Evaluator{m_expr, m_parent, index, n, nullptr}.eval(m_expr.root);
}

// The dissection must be that of packet n, and must include the link layer if the filter names
// eth. fields. Fields the record holds are still read from the record.
bool Filter::matches(const CaptureIndex& index, std::size_t n, const Dissection& dissection) const {
    return Evaluator{m_expr, m_parent, index, n, &dissection}.eval(m_expr.root);
}

// The source must already stand at packet n, since get() takes no position.
bool Filter::matches(const CaptureIndex& index, std::size_t n, DissectionSource& source) const {
    const Evaluator evaluator{m_expr, m_parent, index, n, nullptr, &source};
    const bool selected = evaluator.eval(m_expr.root);
    // Without the second test, a packet that could not be re-read would pass a negated term: its
    // field looks absent, which makes `not dns.id` true.
    return selected && !evaluator.unavailable;
}

namespace {

// One packet at a time, re-read and dissected at most once.
class FilterPacketSource final : public DissectionSource {
public:
    // Keeps references, so the fetcher and the index have to outlive the source.
    FilterPacketSource(const Fetcher& fetcher, const CaptureIndex& index, bool lower_layers)
        : m_fetcher(fetcher), m_index(index), m_lower_layers(lower_layers) {}

    // Reads nothing itself, so a packet that its record settles costs no fetch.
    void move_to(std::size_t n) {
        m_n = n;
        m_state = State::unread;
    }

    const Dissection* get() override {
        // A result is reused until move_to() is called, a failed read included. The returned
        // pointer refers to one shared member, whose contents are replaced when a later packet is
        // read.
        if (m_state == State::unread) {
            // fetch() is given the packet number, which counts from 1, while m_n counts from 0.
            auto packet = m_fetcher.fetch(m_n + 1, m_index.records[m_n].offset);
            m_state = packet ? State::read : State::missing;
            // The layers above the transport are a fraction of the cost, and
            // carry every field but the link layer's.
            if (packet)
                m_dissection =
                    m_lower_layers ? dissect(packet->view(), true) : dissect_upper_layers(packet->view());
        }
        return m_state == State::read ? &m_dissection : nullptr;
    }

private:
    enum class State : std::uint8_t { unread, read, missing };
    const Fetcher& m_fetcher;
    const CaptureIndex& m_index;
    const bool m_lower_layers;
    std::size_t m_n = 0;
    State m_state = State::unread;
    Dissection m_dissection;
};

}  // namespace

// Returns positions from 0 in ascending order, so position p is the packet whose frame.number is p
// + 1. A packet that a term needs but that cannot be re-read is left out without an error; only
// failing to get a fetcher is reported.
std::expected<std::vector<std::uint64_t>, PcapError> Filter::select(const CaptureFile& file,
                                                                    const CaptureIndex& index) const {
    const std::size_t count = index.records.size();
    std::vector<std::uint64_t> out;
    // A filter that the index can answer does not touch the file, so it cannot fail here.
    if (!m_needs_dissection) {
        for (std::size_t p = 0; p < count; ++p)
            if (matches_index(index, p)) out.push_back(p);
        return out;
    }
    auto fetcher = file.fetcher(index.interfaces, index.sections);
    if (!fetcher) return std::unexpected(std::move(fetcher.error()));
    FilterPacketSource source(*fetcher, index, m_needs_lower_layers);
    for (std::size_t p = 0; p < count; ++p) {
        // Has to come before matches(), or this packet would be judged by an earlier one's
        // dissection.
        source.move_to(p);
        if (matches(index, p, source)) out.push_back(p);
    }
    return out;
}

}  // namespace corvane::pcap
