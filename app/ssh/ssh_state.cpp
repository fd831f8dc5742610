/*
 * Settles host-key questions between connection attempts and the user. file() parks an attempt's
 * reply sender under its host and port; answer() takes the question out and sends one verdict to
 * every sender parked there. Both work under the same mutex, so an attempt either joins a question
 * before it is answered or arrives after it is gone. A delivered yes is remembered per host, and
 * file() consults that memory first.
 */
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
        // Matched on the fingerprint too: a trusted host that presents another key is asked about
        // again.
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
        // Moved out to `replaced`, declared outside the locked block, so the old senders are
        // destroyed after the mutex is free.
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
    // Closed before anyone is told: a second answer finds no pending question, even when no reply
    // gets through.
    Open answered = std::move(open->second);
    m_open.erase(open);
    bool delivered = false;
    // send() stands left of `||` on purpose: swapped, the first success would short-circuit and
    // leave later senders unanswered.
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

}  // namespace corvane::app
