/*
 * Limits a chat to the sessions on its allowed devices and gives those sessions short aliases.
 * ScopedScrollbackSource filters the inner list by SharedScope and has SessionLedger label what
 * remains, while the two executors forward a call only if the session is in the list they were
 * given. The executors compare real ids, so an alias has to go through SessionLedger::resolve
 * first. Scope and ledger each keep their state behind a mutex that their methods take.
 */
#include "app/approval/scope.hpp"

#include <algorithm>

namespace corvane::app::approval {

namespace {

// Fetches the list anew for each check, so a session that has closed or left the scope is refused
// at the next call.
bool has_row(const agent::ScrollbackSource& sessions, const std::string& session_id) {
    const auto rows = sessions.list();
    return std::any_of(rows.begin(), rows.end(),
                       [&](const auto& row) { return row.session_id == session_id; });
}

}  // namespace

// No value lifts the restriction, while an empty list allows no device at all. The set is built
// before the lock is taken, to keep the locked part short.
void SharedScope::set(std::optional<std::vector<std::string>> device_ids) {
    std::optional<std::set<std::string>> devices;
    if (device_ids) devices.emplace(device_ids->begin(), device_ids->end());
    std::lock_guard lock(m_inner->mutex);
    m_inner->devices = std::move(devices);
}

bool SharedScope::allows(const std::string& device_id) const {
    std::lock_guard lock(m_inner->mutex);
    return !m_inner->devices || m_inner->devices->contains(device_id);
}

// Text that is no known alias comes back unchanged, so callers may pass either an alias or a real
// id.
std::string SessionLedger::resolve(const std::string& text) const {
    std::lock_guard lock(m_inner->mutex);
    auto it = m_inner->id_by_alias.find(text);
    return it == m_inner->id_by_alias.end() ? text : it->second;
}

std::optional<std::string> SessionLedger::alias_of(const std::string& session_id) const {
    std::lock_guard lock(m_inner->mutex);
    auto it = m_inner->alias_by_id.find(session_id);
    if (it == m_inner->alias_by_id.end()) return std::nullopt;
    return it->second;
}

void SessionLedger::record_executed(const std::string& session_id) {
    std::lock_guard lock(m_inner->mutex);
    // A session's first command creates its counter at zero before the increment.
    ++m_inner->executed[session_id];
}

// Gives each new session an alias and keeps it for later listings, so a label the model has seen
// goes on meaning the same session.
void SessionLedger::annotate(std::vector<agent::SessionMeta>& rows) {
    std::set<std::string> listed;
    for (const auto& row : rows) listed.insert(row.session_id);
    std::lock_guard lock(m_inner->mutex);
    auto& in = *m_inner;
    for (auto& row : rows) {
        auto it = in.alias_by_id.find(row.session_id);
        if (it == in.alias_by_id.end()) {
            std::string alias;
            do {
                // Skips a number whose alias equals a real id in this listing, which would make
                // resolve ambiguous. With the counter at 2 and a session really called "s3", the
                // next alias is "s4".
                alias = "s" + std::to_string(++in.next_alias);
            } while (listed.contains(alias));
            // Both directions are written under the one lock, so resolve and alias_of cannot
            // disagree.
            in.id_by_alias[alias] = row.session_id;
            it = in.alias_by_id.emplace(row.session_id, alias).first;
        }
        row.alias = it->second;
        auto count = in.executed.find(row.session_id);
        row.commands_run = count == in.executed.end() ? 0 : count->second;
    }
}

std::optional<agent::ScrollbackSnapshot> ScopedScrollbackSource::snapshot(std::string_view session_id) const {
    const std::string id = m_ledger.resolve(std::string(session_id));
    const auto rows = m_inner->list();
    const bool visible = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
        return row.session_id == id && m_scope.allows(row.device);
    });
    // A session outside the scope looks the same as one that does not exist.
    if (!visible) return std::nullopt;
    return m_inner->snapshot(id);
}

std::vector<agent::SessionMeta> ScopedScrollbackSource::list() const {
    auto rows = m_inner->list();
    // Filtering comes before annotation, so hidden sessions use up no alias numbers and leave no
    // telltale gaps.
    std::erase_if(rows, [&](const auto& row) { return !m_scope.allows(row.device); });
    m_ledger.annotate(rows);
    return rows;
}

bool ScopedSessionExecutor::listed(const std::string& session_id) const {
    return has_row(*m_sessions, session_id);
}

asio::awaitable<std::optional<core::inventory::Vendor>> ScopedSessionExecutor::vendor_for(
    std::string session_id) {
    // An unlisted session gives the same empty result as an unknown vendor may, and the inner
    // executor is not asked.
    if (!listed(session_id)) co_return std::nullopt;
    co_return co_await m_inner->vendor_for(std::move(session_id));
}

asio::awaitable<std::expected<agent::Capture, agent::AgentError>> ScopedSessionExecutor::run_command(
    std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
    std::chrono::steady_clock::duration quiet) {
    if (!listed(session_id))
        co_return std::unexpected(agent::AgentError::session_not_found(std::move(session_id)));
    co_return co_await m_inner->run_command(std::move(session_id), std::move(command), deadline, quiet);
}

asio::awaitable<std::optional<std::string>> ScopedSessionExecutor::not_ready(std::string session_id) {
    if (!listed(session_id)) co_return std::nullopt;  // run_command answers session-not-found
    co_return co_await m_inner->not_ready(std::move(session_id));
}

bool ScopedApiExecutor::listed(const std::string& session_id) const {
    return has_row(*m_sessions, session_id);
}

asio::awaitable<ApiGateOutcome> ScopedApiExecutor::gate(std::string session_id, std::string path) {
    if (!listed(session_id)) co_return api_gate::SessionNotFound{};
    co_return co_await m_inner->gate(std::move(session_id), std::move(path));
}

asio::awaitable<std::expected<std::string, agent::AgentError>> ScopedApiExecutor::run_get(
    std::string session_id, std::string path) {
    // Checked again although gate() did so, because the session can close or leave the scope while
    // the user decides.
    if (!listed(session_id))
        co_return std::unexpected(agent::AgentError::session_not_found(std::move(session_id)));
    co_return co_await m_inner->run_get(std::move(session_id), std::move(path));
}

}  // namespace corvane::app::approval
