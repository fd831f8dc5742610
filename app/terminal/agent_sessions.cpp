/*
 * Builds the agent's rows and text snapshots from the terminal table and an optional API source.
 * list() keeps the terminals whose kind the agent may see, appends the API rows and sorts the
 * merged list. snapshot() asks the terminal table first and turns to the API source only when no
 * terminal matches, so an id present in both yields the terminal's text.
 */
#include "app/terminal/agent_sessions.hpp"

#include <algorithm>

#include "app/session/session_log.hpp"
#include "core/utf8.hpp"

namespace corvane::app {

namespace {

using agent::ScrollbackSnapshot;
using agent::SessionKind;
using agent::SessionMeta;

// Text order, not numeric: "s10" sorts before "s2". Being stable, it keeps rows with equal ids in
// the order list() added them, terminals before API sessions.
void sort_by_id(std::vector<SessionMeta>& rows) {
    // std::string compares as unsigned bytes, shorter first on a common prefix.
    std::ranges::stable_sort(rows, [](const SessionMeta& a, const SessionMeta& b) {
        return std::string_view(a.session_id) < std::string_view(b.session_id);
    });
}

SessionMeta row_of(const TerminalRow& row) {
    const auto& ring = *row.terminal.output().scrollback();
    SessionMeta meta;
    meta.session_id = row.id;
    meta.device = row.label;
    meta.vendor = row.terminal.vendor();
    meta.opened_at = rfc3339_utc(row.terminal.opened_at());
    // A ring being written this instant is left unsized rather than waited for.
    meta.scrollback_bytes = ring.try_len_bytes();
    // Every kind other than console is reported as ssh, so a further kind let through by
    // agent_may_see() needs its own case here.
    meta.kind = row.terminal.kind() == TerminalKind::console ? SessionKind::console : SessionKind::ssh;
    return meta;
}

ScrollbackSnapshot snapshot_of(const core::ScrollbackRing& ring) {
    ScrollbackSnapshot snap;
    snap.text = core::utf8_lossy(ring.snapshot());
    // At either limit older output may already be gone.
    snap.truncated = ring.len_bytes() >= ring.max_bytes() || ring.line_count() >= ring.max_lines();
    return snap;
}

}  // namespace

std::vector<SessionMeta> AgentSessionSource::list() const {
    std::vector<SessionMeta> rows;
    for (const auto& row : m_terminals->list())
        if (agent_may_see(row.terminal.kind())) rows.push_back(row_of(row));
    if (m_api) std::ranges::move(m_api->list(), std::back_inserter(rows));
    sort_by_id(rows);
    return rows;
}

std::optional<ScrollbackSnapshot> AgentSessionSource::snapshot(std::string_view session_id) const {
    if (auto terminal = m_terminals->find_for_agent(std::string(session_id)))
        return snapshot_of(*terminal->output().scrollback());
    if (m_api) return m_api->snapshot(session_id);
    return std::nullopt;
}

std::shared_ptr<const agent::ScrollbackSource> make_agent_scrollback_source(
    std::shared_ptr<const TerminalTable> terminals, std::shared_ptr<const agent::ScrollbackSource> api) {
    return std::make_shared<AgentSessionSource>(std::move(terminals), std::move(api));
}

}  // namespace corvane::app
