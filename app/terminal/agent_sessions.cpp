#include "app/terminal/agent_sessions.hpp"

#include <algorithm>
#include <thread>

#include "app/console/console.hpp"
#include "app/session/session_log.hpp"
#include "app/ssh/ssh_state.hpp"
#include "core/utf8.hpp"

namespace corvane::app {

namespace {

using agent::ScrollbackSnapshot;
using agent::SessionKind;
using agent::SessionMeta;

// Runs `attempt` (which tries the table's lock without waiting) until it
// succeeds or the patience is spent. These calls are synchronous and may run
// on a runtime thread, so they sleep in short steps rather than suspend.
template <class Attempt>
bool with_patience(Attempt attempt) {
    const auto deadline = std::chrono::steady_clock::now() + agent_table_patience;
    for (auto pause = std::chrono::microseconds(50);; pause = std::min(pause * 2, decltype(pause)(5000))) {
        if (attempt()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

void sort_by_id(std::vector<SessionMeta>& rows) {
    // std::string compares as unsigned bytes, shorter first on a common prefix.
    std::ranges::stable_sort(rows, [](const SessionMeta& a, const SessionMeta& b) {
        return std::string_view(a.session_id) < std::string_view(b.session_id);
    });
}

SessionMeta row(const std::string& id, std::string device, const core::inventory::Vendor& vendor,
                std::chrono::system_clock::time_point opened_at, const core::ScrollbackRing& ring,
                SessionKind kind) {
    SessionMeta meta;
    meta.session_id = id;
    meta.device = std::move(device);
    meta.vendor = vendor;
    meta.opened_at = rfc3339_utc(opened_at);
    // A ring being written this instant is left unsized rather than waited for.
    meta.scrollback_bytes = ring.try_len_bytes();
    meta.kind = kind;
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

std::vector<SessionMeta> SshScrollbackSource::list() const {
    std::vector<SessionMeta> rows;
    with_patience([&] {
        return m_ssh->try_visit_sessions([&](const auto& table) {
            for (const auto& [id, entry] : table) {
                const auto& meta = entry.session->meta();
                rows.push_back(row(id, entry.device_id, meta.vendor, meta.opened_at,
                                   *entry.session->scrollback(), SessionKind::Ssh));
            }
        });
    });
    sort_by_id(rows);
    return rows;
}

std::optional<ScrollbackSnapshot> SshScrollbackSource::snapshot(std::string_view session_id) const {
    std::shared_ptr<core::ScrollbackRing> ring;
    with_patience([&] {
        return m_ssh->try_visit_sessions([&](const auto& table) {
            auto it = table.find(std::string(session_id));
            if (it != table.end()) ring = it->second.session->scrollback();
        });
    });
    if (!ring) return std::nullopt;
    return snapshot_of(*ring);
}

std::vector<SessionMeta> ConsoleScrollbackSource::list() const {
    std::vector<SessionMeta> rows;
    with_patience([&] {
        auto guard = m_consoles->mutex.try_lock();
        if (!guard) return false;
        for (const auto& [id, entry] : m_consoles->sessions) {
            const auto& meta = entry.session->meta();
            rows.push_back(row(id, entry.label, meta.vendor, meta.opened_at, *entry.session->scrollback(),
                               SessionKind::Console));
        }
        return true;
    });
    sort_by_id(rows);
    return rows;
}

std::optional<ScrollbackSnapshot> ConsoleScrollbackSource::snapshot(std::string_view session_id) const {
    std::shared_ptr<core::ScrollbackRing> ring;
    with_patience([&] {
        auto guard = m_consoles->mutex.try_lock();
        if (!guard) return false;
        auto it = m_consoles->sessions.find(std::string(session_id));
        if (it != m_consoles->sessions.end()) ring = it->second.session->scrollback();
        return true;
    });
    if (!ring) return std::nullopt;
    return snapshot_of(*ring);
}

std::vector<SessionMeta> UnifiedScrollbackSource::list() const {
    std::vector<SessionMeta> rows = m_ssh.list();
    std::ranges::move(m_consoles.list(), std::back_inserter(rows));
    if (m_api) std::ranges::move(m_api->list(), std::back_inserter(rows));
    sort_by_id(rows);
    return rows;
}

std::optional<ScrollbackSnapshot> UnifiedScrollbackSource::snapshot(std::string_view session_id) const {
    if (auto snap = m_ssh.snapshot(session_id)) return snap;
    if (auto snap = m_consoles.snapshot(session_id)) return snap;
    if (m_api) return m_api->snapshot(session_id);
    return std::nullopt;
}

std::shared_ptr<const agent::ScrollbackSource> make_agent_scrollback_source(
    std::shared_ptr<const SshState> ssh, std::shared_ptr<const console::ConsoleState> consoles,
    std::shared_ptr<const agent::ScrollbackSource> api) {
    return std::make_shared<UnifiedScrollbackSource>(
        SshScrollbackSource(std::move(ssh)), ConsoleScrollbackSource(std::move(consoles)), std::move(api));
}

}  // namespace corvane::app
