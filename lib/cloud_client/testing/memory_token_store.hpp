/*
 * Keeps one token pair in memory behind a mutex and counts writes and clears, so a test can check
 * what a client did to its store. The operations finish without suspending, so the lock is never
 * held across a wait.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "cloud_client/tokens.hpp"

namespace corvane::cloud_client::testing {

// Tokens in memory, for tests of the client's own rules.
class MemoryTokenStore final : public TokenStore {
public:
    MemoryTokenStore() = default;
    MemoryTokenStore(std::string access, std::string refresh)
        : m_pair(TokenPair{core::SecretString(access), core::SecretString(refresh)}) {}

    asio::awaitable<std::expected<std::optional<TokenPair>, Error>> read() override {
        std::lock_guard lock(m_mutex);
        co_return m_pair;
    }
    asio::awaitable<std::expected<void, Error>> write(TokenPair pair) override {
        std::lock_guard lock(m_mutex);
        // A refused write changes neither the pair nor the count.
        if (refuse_writes) co_return std::unexpected(Error::keychain("the keyring refused the write"));
        ++writes;
        m_pair = std::move(pair);
        co_return std::expected<void, Error>{};
    }
    asio::awaitable<std::expected<void, Error>> clear() override {
        std::lock_guard lock(m_mutex);
        // Counted even when nothing is stored.
        ++clears;
        m_pair.reset();
        co_return std::expected<void, Error>{};
    }

    std::optional<std::pair<std::string, std::string>> held() const {
        std::lock_guard lock(m_mutex);
        if (!m_pair) return std::nullopt;
        // Copied into strings while the lock is held, so the result stays good after a later write
        // or clear.
        return std::pair{std::string(m_pair->access.view()), std::string(m_pair->refresh.view())};
    }

    // The next writes fail as a refusing keyring's would.
    std::atomic<bool> refuse_writes = false;
    std::atomic<int> writes = 0;
    std::atomic<int> clears = 0;

private:
    mutable std::mutex m_mutex;
    std::optional<TokenPair> m_pair;
};

}  // namespace corvane::cloud_client::testing
