#pragma once

// The application's SSH side: the open shell sessions and the questions a
// connection attempt is waiting on, each keyed by the host text and port.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/exit_state.hpp"
#include "app/ipc/pending_table.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "ssh/connection.hpp"
#include "ssh/error.hpp"
#include "ssh/host_key.hpp"
#include "ssh/shell.hpp"

namespace corvane::app {

using HostPort = std::pair<std::string, std::uint16_t>;

// The host-key questions: at most one open per host and port, shared by every
// attempt that meets the same key there, so concurrent connects get one
// question and one answer. A key the user trusted is not asked about again in
// this run: its pin is written only once a login succeeds, and a retry after a
// refused password must not ask twice.
class HostKeyQuestions {
public:
    // Files the attempt's question. True when the user is to be asked; false
    // when it joined the open question or was answered at once.
    asio::awaitable<bool> file(ssh::HostKeyConfirmRequest& request);
    // The user's answer, for every attempt waiting on the question. An answer
    // that names another key than the one shown is refused.
    asio::awaitable<std::expected<void, std::string>> answer(const HostPort& key, bool trust,
                                                             const std::optional<std::string>& fingerprint);

private:
    struct Open {
        std::vector<rt::Oneshot<bool>::Sender> replies;
        std::string fingerprint;
        std::optional<std::string> previous;
    };
    rt::Mutex m_mutex;
    std::map<HostPort, Open> m_open;
    std::map<HostPort, std::string> m_trusted;
};

struct PendingKbi {
    rt::Oneshot<ssh::KbiAnswers>::Sender reply;
    // Which prompts hid what the user typed: those answers are passwords.
    std::vector<bool> hidden = {};
};

struct WeakCryptoVerdict {
    bool accept = false;
    bool remember = false;
};

struct PendingWeakCrypto {
    rt::Oneshot<WeakCryptoVerdict>::Sender reply;
};

// One open SSH shell. The connection handle keeps the whole jump chain alive.
struct SessionEntry {
    std::shared_ptr<ssh::session::Session> session;
    std::string device_id;
    rt::Task<void> bridge;
    std::shared_ptr<ssh::Connection> connection;
};

// Open SSH sessions hold back quitting.
class SshState : public OpenWork {
public:
    // Opens the pin store at `pin_file`.
    static asio::awaitable<std::expected<std::shared_ptr<SshState>, ssh::SshError>> create(
        std::filesystem::path pin_file);

    explicit SshState(std::shared_ptr<ssh::HostKeyStore> host_keys) : m_host_keys(std::move(host_keys)) {}

    const std::shared_ptr<ssh::HostKeyStore>& host_keys() const noexcept { return m_host_keys; }
    const std::shared_ptr<HostKeyQuestions>& host_key_answers() const noexcept { return m_host_key_answers; }
    const std::shared_ptr<PendingTable<HostPort, PendingWeakCrypto>>& weak_crypto_verdicts() const noexcept {
        return m_weak_crypto_verdicts;
    }
    const std::shared_ptr<PendingTable<HostPort, PendingKbi>>& kbi_answers() const noexcept {
        return m_kbi_answers;
    }

    // The session table; its lock is held for one lookup, insertion or removal.
    asio::awaitable<void> insert_session(std::string id, SessionEntry entry);
    asio::awaitable<std::shared_ptr<ssh::session::Session>> find_session(const std::string& id);
    // The inventory id the session was opened for.
    asio::awaitable<std::optional<std::string>> device_of(const std::string& id);
    asio::awaitable<std::optional<SessionEntry>> remove_session(const std::string& id);
    asio::awaitable<std::vector<std::pair<std::string, ssh::session::SessionMeta>>> list_sessions();
    // `f(table)` under the lock if it can be taken without waiting; false when
    // another task holds it. For callers that must not suspend.
    template <class F>
    bool try_visit_sessions(F&& f) const {
        auto guard = m_sessions_mutex.try_lock();
        if (!guard) return false;
        std::forward<F>(f)(static_cast<const std::map<std::string, SessionEntry>&>(m_sessions));
        return true;
    }
    // For the quit check, without waiting: a busy table counts as open work.
    bool has_open_sessions_now() const;
    bool has_open_work() const override { return has_open_sessions_now(); }

private:
    std::shared_ptr<ssh::HostKeyStore> m_host_keys;
    std::shared_ptr<HostKeyQuestions> m_host_key_answers = std::make_shared<HostKeyQuestions>();
    std::shared_ptr<PendingTable<HostPort, PendingWeakCrypto>> m_weak_crypto_verdicts =
        std::make_shared<PendingTable<HostPort, PendingWeakCrypto>>();
    std::shared_ptr<PendingTable<HostPort, PendingKbi>> m_kbi_answers =
        std::make_shared<PendingTable<HostPort, PendingKbi>>();
    mutable rt::Mutex m_sessions_mutex;
    std::map<std::string, SessionEntry> m_sessions;
};

}  // namespace corvane::app
