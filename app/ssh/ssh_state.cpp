#include "app/ssh/ssh_state.hpp"

#include <fmt/format.h>

#include "core/try.hpp"

namespace corvane::app {

asio::awaitable<bool> HostKeyQuestions::file(ssh::HostKeyConfirmRequest& request) {
    HostPort key{request.host, request.port};
    // A replaced question's waiters see their reply dropped: a refusal.
    std::optional<Open> replaced;
    {
        auto guard = co_await m_mutex.lock();
        if (auto trusted = m_trusted.find(key);
            trusted != m_trusted.end() && trusted->second == request.fingerprint) {
            (void)request.reply.send(true);
            co_return false;
        }
        auto open = m_open.find(key);
        if (open != m_open.end() && open->second.fingerprint == request.fingerprint &&
            open->second.previous == request.previous_fingerprint) {
            open->second.replies.push_back(std::move(request.reply));
            co_return false;
        }
        if (open != m_open.end()) replaced = std::move(open->second);
        Open asked{{}, request.fingerprint, request.previous_fingerprint};
        asked.replies.push_back(std::move(request.reply));
        m_open.insert_or_assign(std::move(key), std::move(asked));
    }
    co_return true;
}

asio::awaitable<std::expected<void, std::string>> HostKeyQuestions::answer(
    const HostPort& key, bool trust, const std::optional<std::string>& fingerprint) {
    auto guard = co_await m_mutex.lock();
    auto open = m_open.find(key);
    if (open == m_open.end())
        co_return std::unexpected(
            fmt::format("no pending host-key confirmation for {}:{}", key.first, key.second));
    // A newer question for this host replaced the one the user saw: never let
    // that answer approve a key the user was not shown.
    if (fingerprint && *fingerprint != open->second.fingerprint)
        co_return std::unexpected(
            fmt::format("the host key for {}:{} changed while the question was open; answer the new question",
                        key.first, key.second));
    Open answered = std::move(open->second);
    m_open.erase(open);
    bool delivered = false;
    for (auto& reply : answered.replies) delivered = reply.send(trust) || delivered;
    if (!delivered) co_return std::unexpected(std::string("TOFU responder already consumed"));
    if (trust) m_trusted.insert_or_assign(key, answered.fingerprint);
    co_return std::expected<void, std::string>{};
}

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
