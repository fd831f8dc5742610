/*
 * Turns a typed question about an open capture into a plain-text answer, or into an error that
 * tells apart disabled access, an unknown capture, a bad filter and other failures. A query checks
 * the settings, snapshots the open captures, settles which one is meant and hands it to the
 * formatter for that kind of question. The formatters read the capture and keep no state of their
 * own. Where they page or limit a list, they return the full count and a cut flag beside the text,
 * so the reader can tell a part from the whole.
 */
#include "app/pcap/capture_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "app/pcap/views.hpp"
#include "app/settings/resolvers.hpp"
#include "pcap/digest.hpp"

namespace corvane::app::pcap {

namespace pc = corvane::pcap;
namespace wire = agent::capture_wire;

namespace {

using Answer = std::expected<agent::CaptureAnswer, agent::CaptureQueryError>;

constexpr std::size_t max_timeline_buckets = 120;

// Both settings must be on. They are resolved again for each list or query, so no earlier
// permission is remembered here.
bool src_agent_may_read() {
    return settings::resolve_pcap_enabled() && settings::resolve_pcap_agent_access();
}

// A limit of 0 becomes 1, so a list with entries shows at least one, and a huge limit is held to
// one page.
std::uint32_t src_clamp_limit(std::uint32_t limit) {
    return std::clamp<std::uint32_t>(limit, 1, max_page_rows);
}

std::size_t src_chars(std::string_view s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "→", three bytes long,
    // counts as one. This counts code points, not screen cells: a double-width character still
    // counts as one.
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Widths count characters; a longer value is never cut.
std::string src_left(std::string s, std::size_t width) {
    // The comparison also guards the subtraction, which is unsigned and would wrap for a value
    // wider than its column.
    if (const auto n = src_chars(s); n < width) s.append(width - n, ' ');
    return s;
}

std::string src_right(std::string s, std::size_t width) {
    if (const auto n = src_chars(s); n < width) s.insert(0, width - n, ' ');
    return s;
}

// Takes microseconds: 1234 gives "1.2ms".
std::string src_ms_text(std::int64_t us) {
    return fmt::format("{:.1f}ms", static_cast<double>(us) / 1000.0);
}

Answer src_list_text(const std::vector<agent::CaptureMeta>& metas) {
    // The count is left empty in answers that are not a limited list, as here.
    if (metas.empty()) return agent::CaptureAnswer{std::nullopt, "No packet captures are open.", false};
    std::string text = "OPEN CAPTURES\n";
    for (const auto& m : metas)
        text += fmt::format("  {}  {}  {} packets  {}  {}\n", m.capture_id, m.name, pc::thousands(m.packets),
                            pc::bytes_human(m.bytes), m.duration);
    return agent::CaptureAnswer{std::nullopt, std::move(text), false};
}

Answer src_overview(const OpenCapture& capture) {
    return agent::CaptureAnswer{
        std::nullopt, pc::render(capture.index, capture.findings, pc::DigestLimits{8, 10, 12, 12'288}),
        false};
}

Answer src_packets(const OpenCapture& capture, const wire::Packets& q) {
    auto page = rows_page(capture, q.filter, q.offset, src_clamp_limit(q.limit));
    // A filter that does not parse gets its own kind of error, so the caller can correct the
    // filter rather than the capture or the number.
    if (!page) return std::unexpected(agent::CaptureQueryError::filter(page.error()));
    std::string text = "#      time              source → destination                  proto  bytes  info\n";
    // The time column drops the first 11 characters, the length of a prefix such as "2024-05-01 ".
    // The size test is needed because substr throws when it starts past the end; a shorter time
    // leaves the column blank.
    for (const auto& row : page->rows)
        text += fmt::format("{} {} {} → {} {} {}  {}\n", src_left(std::to_string(row.number), 6),
                            row.time.size() > 11 ? row.time.substr(11) : std::string(),
                            src_right(row.src, 21), src_left(row.dst, 21), src_left(row.protocol, 6),
                            src_right(std::to_string(row.length), 6), row.info);
    const bool cut = page->total_matched > page->rows.size();
    if (cut)
        text += fmt::format("\n[showing {} of {} matching packets — raise `offset` to page through]\n",
                            page->rows.size(), pc::thousands(page->total_matched));
    return agent::CaptureAnswer{page->total_matched, std::move(text), cut};
}

Answer src_conversations_text(const OpenCapture& capture, const wire::Conversations& q) {
    const auto& index = capture.index;
    // An unknown sort word falls back to bytes instead of failing the query.
    const auto sort = pc::flow_sort_from_tag(q.by).value_or(pc::FlowSort::bytes);
    const auto flows = index.top_flows(sort, src_clamp_limit(q.limit));
    std::string text =
        "flow   endpoints                                      proto  bytes    pkts   rtt_p50  retx   rst\n";
    for (const pc::Flow* f : flows) {
        const std::uint64_t packets = f->packets[0] + f->packets[1];
        // Retransmissions as a percentage of the packets of both directions: 3 in 200 gives 1.5. A
        // flow without packets would divide by zero, so it shows 0.
        const double retx =
            packets == 0 ? 0.0
                         : static_cast<double>(f->retransmissions) * 100.0 / static_cast<double>(packets);
        text += fmt::format(
            "f{} {} {} {} {} {} {}% {}\n", src_left(std::to_string(f->id), 5), src_left(f->key.render(), 45),
            src_left(std::string(f->key.kind()), 6), src_right(pc::bytes_human(f->bytes[0] + f->bytes[1]), 8),
            src_right(pc::thousands(packets), 7), src_right(pc::rtt_text(*f), 8),
            src_right(fmt::format("{:.1f}", retx), 5), src_right(std::to_string(f->resets), 5));
    }
    // The total is the number of flows in the whole capture, since this question carries no
    // filter.
    const bool cut = index.flows.size() > flows.size();
    if (cut)
        text += fmt::format("\n[showing {} of {} conversations]\n", flows.size(),
                            pc::thousands(index.flows.size()));
    return agent::CaptureAnswer{index.flows.size(), std::move(text), cut};
}

Answer src_flow_text(const OpenCapture& capture, const wire::Flow& q) {
    const auto& flows = capture.index.flows;
    // The id is searched for rather than used as a position, so nothing here depends on how the
    // flows are ordered.
    auto it = std::find_if(flows.begin(), flows.end(), [&](const pc::Flow& f) { return f.id == q.flow_id; });
    if (it == flows.end())
        return std::unexpected(
            agent::CaptureQueryError::other(fmt::format("no conversation with id f{}", q.flow_id)));
    const pc::Flow& f = *it;
    const std::uint64_t packets = f.packets[0] + f.packets[1];
    std::string text = fmt::format("FLOW f{}  {}\n", f.id, f.key.render());
    // Element 0 of each pair is the direction shown as → and element 1 the one shown as ←; the
    // totals add both.
    text += fmt::format("  proto={}  packets={} ({} → / {} ←)  bytes={} ({} → / {} ←)  duration={}\n",
                        f.key.kind(), pc::thousands(packets), pc::thousands(f.packets[0]),
                        pc::thousands(f.packets[1]), pc::bytes_human(f.bytes[0] + f.bytes[1]),
                        pc::bytes_human(f.bytes[0]), pc::bytes_human(f.bytes[1]),
                        pc::duration_human(f.duration_us()));
    // A handshake that was not measured shows "-", which keeps it distinct from a measured 0.0ms.
    text += fmt::format("  handshake={}  syn={} syn_ack={} fin={}\n",
                        f.handshake_rtt_us ? src_ms_text(*f.handshake_rtt_us) : std::string("-"), f.syn,
                        f.syn_ack, f.fin);
    const double retx =
        packets == 0 ? 0.0 : static_cast<double>(f.retransmissions) * 100.0 / static_cast<double>(packets);
    text += fmt::format(
        "  retransmits={} ({:.2f}%)  dup_acks={}  out_of_order={}  resets={}  zero_windows={} (longest stall "
        "{})\n",
        f.retransmissions, retx, f.dup_acks, f.out_of_order, f.resets, f.zero_windows,
        pc::duration_human(f.longest_zero_window_us));
    const auto p50 = f.rtt_percentile(0.5), p95 = f.rtt_percentile(0.95);
    // The line is left out unless both percentiles exist, so a flow without round-trip samples
    // shows no invented zeros.
    if (p50 && p95)
        text += fmt::format("  rtt p50={:.1f}ms p95={:.1f}ms\n", static_cast<double>(*p50) / 1000.0,
                            static_cast<double>(*p95) / 1000.0);
    // At most one verdict is given, and refusal is tested first. A flow that fits neither case
    // gets no verdict line.
    if (pc::refused_attempt(f))
        text += "  VERDICT: connection refused — something answered and declined.\n";
    else if (pc::unanswered_attempt(f))
        text +=
            "  VERDICT: no reply at all — a dropped SYN, a black-holed route, or a silently-discarding "
            "firewall.\n";
    return agent::CaptureAnswer{std::nullopt, std::move(text), false};
}

Answer src_packet_text(const OpenCapture& capture, const wire::Packet& q) {
    auto d = dissect_one(capture, q.number);
    // The dissector's own message is passed on as the error text.
    if (!d) return std::unexpected(agent::CaptureQueryError::other(d.error()));
    std::string text = fmt::format("PACKET {}\n", q.number);
    for (const auto& layer : d->layers) {
        text += fmt::format("  {}\n", layer.label);
        for (const auto& field : layer.fields)
            text += fmt::format("    {} = {}\n", field.name, field.value.render());
    }
    // Told outright, so that a language model does not take the absent payload for an empty packet
    // or ask for it again.
    text += "  (packet payload is not available through this tool)\n";
    return agent::CaptureAnswer{std::nullopt, std::move(text), false};
}

// Maps the word to the lowest severity let through. No word, or an unknown one, gives 0, the same
// as "info", so it widens the answer rather than failing it.
int src_minimum_severity(const std::optional<std::string>& severity) {
    if (!severity) return 0;
    if (*severity == "info") return 0;
    if (*severity == "low") return 1;
    if (*severity == "med" || *severity == "medium") return 2;
    if (*severity == "high") return 3;
    return 0;
}

Answer src_findings_text(const OpenCapture& capture, const wire::Findings& q) {
    const int minimum = src_minimum_severity(q.severity);
    const std::uint32_t limit = src_clamp_limit(q.limit);
    // These point into the capture's findings and must not outlive it. Collecting everything that
    // passes before applying the limit gives the true total, and the findings keep their stored
    // order.
    std::vector<const pc::Finding*> passed;
    for (const auto& f : capture.findings)
        if (f.severity >= minimum) passed.push_back(&f);
    std::string text;
    if (passed.empty()) text = "No findings at this severity.\n";
    for (std::size_t i = 0; i < passed.size() && i < limit; ++i) {
        text += fmt::format("[{}] {}\n", pc::severity_label(passed[i]->severity), passed[i]->message);
        if (passed[i]->filter) text += fmt::format("      filter: {}\n", *passed[i]->filter);
    }
    const bool cut = passed.size() > limit;
    // When the list is cut, exactly `limit` findings were printed, so the note can use it as the
    // shown count: with 35 passing and a limit of 20, it reads 20 of 35.
    if (cut) text += fmt::format("\n[showing {} of {} findings]\n", limit, passed.size());
    return agent::CaptureAnswer{passed.size(), std::move(text), cut};
}

Answer src_timeline_text(const OpenCapture& capture, const wire::Timeline& q) {
    auto matched = matching_indices(capture, q.filter);
    if (!matched) return std::unexpected(agent::CaptureQueryError::filter(matched.error()));
    const auto& index = capture.index;
    // Milliseconds become microseconds in 64 bits, as the largest 32-bit value times 1000 would
    // overflow 32. The minimum of 1 keeps the division below from dividing by zero.
    const std::uint64_t width = std::uint64_t{std::max<std::uint32_t>(q.bucket_ms, 1)} * 1000;
    // The ordered map prints buckets by time and holds only those with packets, so quiet stretches
    // appear as jumps in the offset, not as zero rows.
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> buckets;
    for (const auto p : *matched) {
        const auto& r = index.records[p];
        // A packet stamped before the capture's first timestamp counts as offset 0. The
        // subtraction is unsigned because the gap between two signed times can exceed the signed
        // range.
        const std::uint64_t since =
            r.ts_us > index.first_ts_us
                ? static_cast<std::uint64_t>(r.ts_us) - static_cast<std::uint64_t>(index.first_ts_us)
                : 0;
        // With 500 ms buckets the width is 500,000, so a packet 1,200,000 µs in falls in bucket 2,
        // printed at offset 1,000,000 µs.
        auto& b = buckets[since / width];
        b.first += 1;
        b.second += r.origlen;
    }
    std::string text = fmt::format("TIMELINE  bucket={}ms\n  offset    packets    bytes\n", q.bucket_ms);
    std::size_t shown = 0;
    for (const auto& [bucket, counts] : buckets) {
        // The counter is compared before it is raised, so 120 rows are printed and the 121st
        // bucket ends the loop.
        if (shown++ == max_timeline_buckets) break;
        // The product cannot overflow: it is at most the packet offset that the bucket was divided
        // from. The cap on the next line is for the signed type that the duration text takes.
        const std::uint64_t offset_us = bucket * width;
        const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(offset_us, INT64_MAX));
        text += fmt::format("  {}  {}  {}\n", src_right(pc::duration_human(at), 8),
                            src_right(pc::thousands(counts.first), 8),
                            src_right(pc::bytes_human(counts.second), 9));
    }
    const bool cut = buckets.size() > max_timeline_buckets;
    if (cut)
        text += fmt::format("\n[showing {} of {} buckets — use a larger bucket_ms]\n", max_timeline_buckets,
                            buckets.size());
    return agent::CaptureAnswer{buckets.size(), std::move(text), cut};
}

}  // namespace

std::vector<agent::CaptureMeta> PcapCaptureSource::list() const {
    std::vector<agent::CaptureMeta> out;
    // With access off the list is simply empty, whereas a query reports the refusal as an error.
    if (!src_agent_may_read()) return out;
    for (const auto& capture : m_state->open_in_order()) out.push_back(capture->meta());
    return out;
}

std::expected<agent::CaptureAnswer, agent::CaptureQueryError> PcapCaptureSource::query(
    const std::optional<std::string>& capture_id, const agent::CaptureQueryKind& kind) const {
    if (!src_agent_may_read()) return std::unexpected(agent::CaptureQueryError::access_disabled());
    std::vector<agent::CaptureMeta> metas;
    for (const auto& capture : m_state->open_in_order()) metas.push_back(capture->meta());
    // Listing is answered before an id is resolved, because it concerns no single capture and must
    // also work when none is open.
    if (std::holds_alternative<wire::List>(kind)) return src_list_text(metas);
    auto chosen = agent::resolve_capture_id(capture_id, metas);
    if (!chosen) return std::unexpected(chosen.error());
    auto capture = m_state->get(*chosen);
    // The id came from the snapshot above, but the capture is looked up again in the shared state
    // and may be gone by then.
    if (!capture) return std::unexpected(agent::CaptureQueryError::no_such_capture(*chosen));
    return std::visit(
        [&](const auto& q) -> Answer {
            using Q = std::decay_t<decltype(q)>;
            // Listing has already returned, yet the visitor must compile for this alternative too.
            // The final branch takes whatever is left, the timeline; a new kind of question needs
            // its own branch before it.
            if constexpr (std::is_same_v<Q, wire::List>)
                return src_list_text(metas);
            else if constexpr (std::is_same_v<Q, wire::Overview>)
                return src_overview(*capture);
            else if constexpr (std::is_same_v<Q, wire::Packets>)
                return src_packets(*capture, q);
            else if constexpr (std::is_same_v<Q, wire::Conversations>)
                return src_conversations_text(*capture, q);
            else if constexpr (std::is_same_v<Q, wire::Flow>)
                return src_flow_text(*capture, q);
            else if constexpr (std::is_same_v<Q, wire::Packet>)
                return src_packet_text(*capture, q);
            else if constexpr (std::is_same_v<Q, wire::Findings>)
                return src_findings_text(*capture, q);
            else
                return src_timeline_text(*capture, q);
        },
        kind);
}

}  // namespace corvane::app::pcap
