/*
 * Keeps the table of open API sessions, each with its history, known endpoints and at most one
 * login to replay. A session must be opened before anything can be stored for it; the other calls
 * ignore an unknown id or return nullopt. The methods take m_mutex themselves, so callers need no
 * lock, and results are copies that stay valid after it is released. Both the user's requests and
 * the agent's write their exchanges here.
 */
#include "app/api/api_session_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/session/session_log.hpp"
#include "core/utf8.hpp"
#include "redact/values.hpp"

namespace corvane::app::api_sessions {

namespace {

// Folds ASCII letters only, so 'C' (0x43) equals 'c' (0x63) and other bytes must match exactly.
// The size test comes first because std::equal would otherwise read past a shorter b.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lx = x >= 'A' && x <= 'Z' ? static_cast<char>(x | 0x20) : x;
               const auto ly = y >= 'A' && y <= 'Z' ? static_cast<char>(y | 0x20) : y;
               return lx == ly;
           });
}

bool blank(std::string_view s) {
    return core::trim_unicode_space(s).empty();
}

}  // namespace

// The only headers that are kept and replayed. The request command uses the same test to pick a
// login from what the user sent.
bool is_replayable_auth_header(std::string_view name) {
    return iequals(name, "cookie") || iequals(name, "authtoken") || iequals(name, "x-auth-token") ||
           iequals(name, "authorization");
}

void ApiSessionState::open(const std::string& id, const std::string& name,
                           const core::inventory::Vendor& vendor) {
    std::lock_guard lock(m_mutex);
    // Opening an id twice keeps the first entry, with its history and login.
    if (m_entries.contains(id)) return;
    ApiSessionEntry entry;
    entry.id = id;
    entry.name = name;
    entry.vendor = vendor;
    entry.opened_at = std::chrono::system_clock::now();
    // Each entry gets its ring here, so the other methods dereference it without a null check. The
    // two limits bound the memory a session can take.
    entry.history = std::make_unique<core::ScrollbackRing>(core::ScrollbackRing::session_max_lines,
                                                           core::ScrollbackRing::session_max_bytes);
    m_entries.emplace(id, std::move(entry));
}

void ApiSessionState::close(const std::string& id) {
    // Declared outside the locked block so that the entry, with its history and secret, is
    // destroyed after the mutex is released.
    std::optional<ApiSessionEntry> dropped;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end()) return;
        dropped.emplace(std::move(it->second));
        m_entries.erase(it);
    }
}

void ApiSessionState::set_known_endpoints(const std::string& id, Endpoints endpoints) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_entries.find(id); it != m_entries.end())
        it->second.known_endpoints = std::move(endpoints);
}

void ApiSessionState::set_session_auth(const std::string& id, const std::string& origin,
                                       const std::string& header, core::SecretString value) {
    // Unsuitable input is dropped without a report, before the lock is taken.
    if (blank(value.view()) || blank(origin) || !is_replayable_auth_header(header)) return;
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return;
    // The program now holds the user's login and replays it: an endpoint
    // that echoes it back shows it to no one.
    redact::KnownSecrets::process().remember_header(header, value.view());
    // Replaces any earlier login. The value is moved only after redaction has read it.
    it->second.auth = ReplayableAuth{origin, header, std::move(value)};
}

std::optional<std::pair<std::string, core::SecretString>> ApiSessionState::session_auth(
    const std::string& id, std::string_view origin) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end() || !it->second.auth) return std::nullopt;
    auto& auth = *it->second.auth;
    // Clearing it, rather than just skipping it, means the login does not return if the base is
    // later set back.
    if (!iequals(auth.origin, origin)) {
        // A login of another origin (the saved base changed) is never replayed.
        it->second.auth.reset();
        return std::nullopt;
    }
    // A copy goes out and the table keeps its own, so the login can be replayed again.
    return std::pair{auth.header, auth.value};
}

void ApiSessionState::record_exchange(const std::string& id, const std::string& name,
                                      const core::inventory::Vendor& vendor, std::string_view method,
                                      std::string_view path, std::uint16_t status, std::string_view body) {
    // Formatted before locking, to keep the locked part short.
    const std::string head = fmt::format("> {} {} -> HTTP {}\n", method, path, status);
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return;
    // Refreshed from the saved session, which may have been renamed since it was opened.
    it->second.name = name;
    it->second.vendor = vendor;
    // In three pushes, which hold what one push of the joined text would: a
    // body of megabytes is copied once, into the ring.
    auto& history = *it->second.history;
    // The lock is held across all three pushes, so two exchanges can't mix: "> GET /x -> HTTP
    // 200", the body, then a blank line.
    history.push(head);
    history.push(body);
    history.push("\n\n");
}

std::optional<std::string> ApiSessionState::history(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return std::nullopt;
    // A reply body may hold any bytes, so the text is made valid UTF-8 on the way out.
    return core::utf8_lossy(it->second.history->snapshot());
}

std::vector<agent::SessionMeta> ApiSessionState::list() const {
    std::vector<agent::SessionMeta> rows;
    {
        // Held only while the rows are copied; sorting happens after it is released.
        std::lock_guard lock(m_mutex);
        rows.reserve(m_entries.size());
        for (const auto& [id, entry] : m_entries) {
            agent::SessionMeta meta;
            meta.session_id = id;
            // An API session has no separate device name here, so the id serves as both.
            meta.device = id;
            meta.vendor = entry.vendor;
            meta.kind = agent::SessionKind::api;
            meta.opened_at = rfc3339_utc(entry.opened_at);
            meta.endpoints = entry.known_endpoints;
            meta.commands_run = 0;
            rows.push_back(std::move(meta));
        }
    }
    // Sorted by the bytes of the id, so the order doesn't depend on how the table stores its
    // entries.
    std::ranges::stable_sort(rows, [](const agent::SessionMeta& a, const agent::SessionMeta& b) {
        return std::string_view(a.session_id) < std::string_view(b.session_id);
    });
    return rows;
}

std::optional<agent::ScrollbackSnapshot> ApiSessionState::snapshot(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(std::string(id));
    if (it == m_entries.end()) return std::nullopt;
    const auto& ring = *it->second.history;
    agent::ScrollbackSnapshot snap;
    snap.text = core::utf8_lossy(ring.snapshot());
    // Inferred from the ring being at a limit, not from a record of lost text: one holding exactly
    // max_lines lines counts as truncated even if nothing was dropped yet.
    snap.truncated = ring.len_bytes() >= ring.max_bytes() || ring.line_count() >= ring.max_lines();
    snap.from_api_session = true;
    return snap;
}

}  // namespace corvane::app::api_sessions
