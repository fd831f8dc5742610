/*
 * Shapes one open capture into what the pane displays. Packet rows, dissections and raw bytes are
 * read back from the capture file through a fetcher made for each call, while flows, findings and
 * the protocol tree come from data already in memory. The index counts packets from 0 but callers
 * see numbers from 1, so the code converts between position p and number p + 1 wherever the two
 * meet. The capture is taken as const throughout.
 */
#include "app/pcap/views.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/utf8.hpp"
#include "pcap/digest.hpp"
#include "pcap/filter.hpp"

namespace corvane::app::pcap {

namespace pc = corvane::pcap;

namespace {

// Prefers the IP address from the index table. An entry that is no_address or outside the table
// falls back to the named MAC field of the dissection, and a packet that lacks that too gets an
// empty text.
std::string view_address_text(const pc::CaptureIndex& index, std::uint32_t entry, const pc::Dissection& d,
                              std::string_view mac_field) {
    if (entry != pc::no_address && entry < index.ips.addrs.size()) return index.ips.addrs[entry].to_string();
    if (const pc::Field* f = d.field(mac_field)) return f->value.render();
    return {};
}

// Each call gets a fetcher of its own, so requests on the same shared capture do not share one.
// The interfaces and sections found during indexing are passed in with it.
std::expected<pc::Fetcher, std::string> view_reopen(const OpenCapture& capture) {
    auto fetcher = capture.file.fetcher(capture.index.interfaces, capture.index.sections);
    if (!fetcher) return std::unexpected(fetcher.error().message());
    return std::move(*fetcher);
}

// Callers index records[number - 1] right after this, so it must come first. With 3 records, 1 to
// 3 pass; 4 fails because 3 >= 3, and 0 is refused before the subtraction could wrap.
std::expected<void, std::string> view_check_number(const OpenCapture& capture, std::uint64_t number) {
    if (number == 0 || number - 1 >= capture.index.records.size())
        return std::unexpected(fmt::format("packet {} is not in this capture", number));
    return {};
}

}  // namespace

Json PacketRow::to_json() const {
    Json j = Json::object();
    j["number"] = number;
    j["ts_us"] = ts_us;
    j["time"] = time;
    j["src"] = src;
    j["dst"] = dst;
    j["protocol"] = protocol;
    j["length"] = length;
    j["info"] = info;
    j["analysis"] = analysis;
    return j;
}

Json RowPage::to_json() const {
    Json list = Json::array();
    for (const auto& row : rows) list.push_back(row.to_json());
    Json j = Json::object();
    j["rows"] = std::move(list);
    // Counts all matches, not the rows of this page, so the pane can tell how much lies beyond it.
    j["total_matched"] = total_matched;
    j["offset"] = offset;
    return j;
}

std::expected<std::vector<std::uint64_t>, std::string> matching_indices(
    const OpenCapture& capture, const std::optional<std::string>& filter) {
    // A filter of nothing but spaces counts as no filter. The view points into the caller's
    // string, which outlives this call.
    const std::string_view text = filter ? core::trim_unicode_space(*filter) : std::string_view{};
    if (text.empty()) {
        std::vector<std::uint64_t> out(capture.index.records.size());
        // Without a filter each position stands for itself: 3 records give 0, 1, 2. The file is
        // not touched.
        for (std::uint64_t p = 0; p < out.size(); ++p) out[p] = p;
        return out;
    }
    // Compiling comes first, so a syntax error is reported before any packet is examined.
    auto compiled = pc::Filter::compile(text);
    if (!compiled) return std::unexpected(compiled.error().message());
    auto selected = compiled->select(capture.file, capture.index);
    if (!selected) return std::unexpected(selected.error().message());
    return std::move(*selected);
}

std::expected<RowPage, std::string> rows_page(const OpenCapture& capture,
                                              const std::optional<std::string>& filter, std::uint32_t offset,
                                              std::uint32_t limit) {
    auto matched = matching_indices(capture, filter);
    if (!matched) return std::unexpected(matched.error());
    RowPage page;
    page.total_matched = matched->size();
    page.offset = offset;
    // In 64 bits: offset + limit must not wrap.
    const std::uint64_t begin = std::min<std::uint64_t>(offset, matched->size());
    // With 1200 matches, offset 1000 and limit 500, end becomes min(1500, 1200) = 1200 and the
    // page covers the last 200.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{offset} + limit, matched->size());
    // A limit of 0 or an offset past the last match ends here: no rows, but the right total, and
    // no fetcher is opened.
    if (begin >= end) return page;
    auto fetcher = view_reopen(capture);
    if (!fetcher) return std::unexpected(fetcher.error());
    const auto& index = capture.index;
    for (std::uint64_t i = begin; i < end; ++i) {
        const std::uint64_t p = (*matched)[i];
        const auto& record = index.records[p];
        auto packet = fetcher->fetch(p + 1, record.offset);
        // One unreadable packet does not fail the page. The page then has fewer rows than were
        // asked for, while total_matched still includes that packet.
        if (!packet) continue;
        const auto d = pc::dissect(packet->view(), true);
        // The values follow the member order of PacketRow. The length is the record's origlen,
        // which can be larger than the number of bytes captured.
        page.rows.push_back({p + 1, record.ts_us, pc::ts_human(record.ts_us),
                             view_address_text(index, record.src, d, "eth.src"),
                             view_address_text(index, record.dst, d, "eth.dst"),
                             std::string(pc::proto_name(d.summary.top)), record.origlen, d.info,
                             record.tcp_events});
    }
    return page;
}

std::expected<pc::Dissection, std::string> dissect_one(const OpenCapture& capture, std::uint64_t number) {
    if (auto ok = view_check_number(capture, number); !ok) return std::unexpected(ok.error());
    auto fetcher = view_reopen(capture);
    if (!fetcher) return std::unexpected(fetcher.error());
    // The range check above makes this index valid. Unlike in a page of rows, a failed fetch is an
    // error here, because the one packet is the whole answer.
    auto packet = fetcher->fetch(number, capture.index.records[number - 1].offset);
    if (!packet) return std::unexpected(packet.error().message());
    return pc::dissect(packet->view(), true);
}

std::expected<std::vector<std::uint8_t>, std::string> packet_bytes(const OpenCapture& capture,
                                                                   std::uint64_t number) {
    if (auto ok = view_check_number(capture, number); !ok) return std::unexpected(ok.error());
    auto fetcher = view_reopen(capture);
    if (!fetcher) return std::unexpected(fetcher.error());
    auto packet = fetcher->fetch(number, capture.index.records[number - 1].offset);
    if (!packet) return std::unexpected(packet.error().message());
    auto data = std::move(packet->data);
    // Cuts off whatever the buffer holds beyond the captured length; a shorter buffer is returned
    // as it is, without padding.
    if (data.size() > packet->caplen) data.resize(packet->caplen);
    return data;
}

Json flow_row(const pc::Flow& flow) {
    // Index 0 and 1 are the two directions of the flow; the row shows their sum.
    const std::uint64_t packets = flow.packets[0] + flow.packets[1];
    Json j = Json::object();
    j["flow_id"] = flow.id;
    j["endpoints"] = flow.key.render();
    j["protocol"] = std::string(flow.key.kind());
    j["packets"] = packets;
    j["bytes"] = flow.bytes[0] + flow.bytes[1];
    j["duration_us"] = flow.duration_us();
    // 3 retransmissions in 200 packets give 1.5. A flow without packets gives 0.0, since the
    // division would yield NaN.
    j["retransmit_pct"] =
        packets == 0 ? 0.0 : static_cast<double>(flow.retransmissions) * 100.0 / static_cast<double>(packets);
    j["resets"] = flow.resets;
    // The median comes first, then the round trip of the handshake. When neither is known the row
    // carries null, which keeps "not measured" apart from 0.
    auto rtt = flow.rtt_percentile(0.5);
    if (!rtt) rtt = flow.handshake_rtt_us;
    j["rtt_p50_us"] = rtt ? Json(*rtt) : Json(nullptr);
    return j;
}

Json finding_row(const pc::Finding& finding) {
    Json j = Json::object();
    j["severity"] = std::string(pc::severity_label(finding.severity));
    j["rule"] = std::string(finding.rule);
    j["detail"] = finding.message;
    j["filter"] = finding.filter ? Json(*finding.filter) : Json(nullptr);
    return j;
}

// Keeps layers and fields in dissection order, as nested arrays, because the order itself carries
// the nesting of the protocols. Values are sent as rendered text.
Json detail_layers(const pc::Dissection& dissection) {
    Json layers = Json::array();
    for (const auto& layer : dissection.layers) {
        Json fields = Json::array();
        for (const auto& field : layer.fields) {
            Json f = Json::object();
            f["name"] = std::string(field.name);
            f["label"] = std::string(field.label);
            f["value"] = field.value.render();
            fields.push_back(std::move(f));
        }
        Json l = Json::object();
        l["protocol"] = std::string(pc::proto_name(layer.proto));
        l["label"] = layer.label;
        l["fields"] = std::move(fields);
        layers.push_back(std::move(l));
    }
    return layers;
}

Json protocol_tree(const pc::CaptureIndex& index) {
    // The map is in protocol order; the stable sort keeps it among equal bytes.
    std::vector<std::pair<pc::Proto, std::pair<std::uint64_t, std::uint64_t>>> rows(index.hierarchy.begin(),
                                                                                    index.hierarchy.end());
    // Largest byte count first: rows with (packets, bytes) of (10, 900) and (4, 1200) come out
    // with the second one ahead.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& x, const auto& y) { return x.second.second > y.second.second; });
    Json out = Json::array();
    for (const auto& [proto, counts] : rows)
        out.push_back(Json::array({std::string(pc::proto_name(proto)), counts.first, counts.second}));
    return out;
}

Json conversations(const pc::CaptureIndex& index, std::string_view by, std::uint32_t limit) {
    // An unknown sort tag is not an error; it sorts by bytes.
    const auto sort = pc::flow_sort_from_tag(by).value_or(pc::FlowSort::bytes);
    Json out = Json::array();
    // The same cap as for packet rows applies, so a limit of 10000 yields at most 500 flows.
    for (const pc::Flow* flow : index.top_flows(sort, std::min(limit, max_page_rows)))
        out.push_back(flow_row(*flow));
    return out;
}

std::optional<std::string> validate_filter(std::string_view expr) {
    // Trimming serves only this test. The untrimmed text is compiled below, so an error position
    // still counts the leading spaces the user typed.
    if (core::trim_unicode_space(expr).empty()) return std::nullopt;
    auto compiled = pc::Filter::compile(expr);
    if (!compiled) return compiled.error().message();
    return std::nullopt;
}

// Gives [name, description] pairs in the order of the filter's own field table, independent of any
// capture.
Json filter_field_rows() {
    Json out = Json::array();
    for (const auto& field : pc::filter_fields())
        out.push_back(Json::array({std::string(field.name), std::string(field.description)}));
    return out;
}

}  // namespace corvane::app::pcap
