#include "app/ssh/ssh_state.hpp"

#include "core/try.hpp"

namespace corvane::app {

asio::awaitable<std::expected<std::shared_ptr<SshState>, ssh::SshError>> SshState::create(
    std::filesystem::path pin_file) {
    CO_TRY(auto store, co_await ssh::HostKeyStore::open(std::move(pin_file)));
    co_return std::make_shared<SshState>(std::move(store));
}

asio::awaitable<void> SshState::insert_session(std::string id, SessionEntry entry) {
    std::optional<SessionEntry> replaced;
    {
        auto guard = co_await m_sessions_mutex.lock();
        auto [it, inserted] = m_sessions.try_emplace(std::move(id));
        if (!inserted) replaced = std::move(it->second);
        it->second = std::move(entry);
    }
    // A replaced entry (never expected: ids are random) goes outside the lock.
    if (replaced) replaced->bridge.abort();
}

asio::awaitable<std::shared_ptr<ssh::session::Session>> SshState::find_session(const std::string& id) {
    auto guard = co_await m_sessions_mutex.lock();
    auto it = m_sessions.find(id);
    co_return it == m_sessions.end() ? nullptr : it->second.session;
}

asio::awaitable<std::optional<std::string>> SshState::device_of(const std::string& id) {
    auto guard = co_await m_sessions_mutex.lock();
    auto it = m_sessions.find(id);
    if (it == m_sessions.end()) co_return std::nullopt;
    co_return it->second.device_id;
}

asio::awaitable<std::optional<SessionEntry>> SshState::remove_session(const std::string& id) {
    auto guard = co_await m_sessions_mutex.lock();
    auto it = m_sessions.find(id);
    if (it == m_sessions.end()) co_return std::nullopt;
    SessionEntry entry = std::move(it->second);
    m_sessions.erase(it);
    co_return entry;
}

asio::awaitable<std::vector<std::pair<std::string, ssh::session::SessionMeta>>> SshState::list_sessions() {
    auto guard = co_await m_sessions_mutex.lock();
    std::vector<std::pair<std::string, ssh::session::SessionMeta>> out;
    for (const auto& [id, entry] : m_sessions) out.emplace_back(id, entry.session->meta());
    co_return out;
}

bool SshState::has_open_sessions_now() const {
    auto guard = m_sessions_mutex.try_lock();
    if (!guard) return true;
    return !m_sessions.empty();
}

}  // namespace corvane::app
