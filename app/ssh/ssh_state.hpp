#pragma once

// The application's SSH side: the host-key pins and the questions a
// connection attempt is waiting on, each keyed by the host text and port. The
// open shells are in the terminal table.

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

#include "app/ipc/pending_table.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
#include "ssh/connection.hpp"
#include "ssh/error.hpp"
#include "ssh/host_key.hpp"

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

class SshState {
public:
    static constexpr std::string_view state_name = "SshState";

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

private:
    std::shared_ptr<ssh::HostKeyStore> m_host_keys;
    std::shared_ptr<HostKeyQuestions> m_host_key_answers = std::make_shared<HostKeyQuestions>();
    std::shared_ptr<PendingTable<HostPort, PendingWeakCrypto>> m_weak_crypto_verdicts =
        std::make_shared<PendingTable<HostPort, PendingWeakCrypto>>();
    std::shared_ptr<PendingTable<HostPort, PendingKbi>> m_kbi_answers =
        std::make_shared<PendingTable<HostPort, PendingKbi>>();
};

}  // namespace corvane::app
