#pragma once

// Where the cloud tokens live between runs: the Secret Service, two entries
// per account under the service "corvane-cloud", with an in-memory cache.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "auth/secret_service.hpp"
#include "cloud_client/error.hpp"
#include "core/secret_string.hpp"
#include "rt/rwlock.hpp"

namespace corvane::cloud_client {

struct TokenPair {
    core::SecretString access;
    core::SecretString refresh;
};

class TokenStore {
public:
    virtual ~TokenStore() = default;
    // None when no complete pair is stored.
    virtual asio::awaitable<std::expected<std::optional<TokenPair>, Error>> read() = 0;
    virtual asio::awaitable<std::expected<void, Error>> write(TokenPair pair) = 0;
    // Succeeds when nothing is stored.
    virtual asio::awaitable<std::expected<void, Error>> clear() = 0;
};

inline constexpr std::string_view keyring_service = "corvane-cloud";

// The keyring calls the store makes; blocking. The application's is the Secret
// Service; tests put a refusing one in its place.
class Keyring {
public:
    virtual ~Keyring() = default;
    virtual std::expected<core::SecretString, auth::secret_service::LookupError> lookup(
        const std::string& service, const std::string& user) = 0;
    virtual std::expected<void, std::string> store(const std::string& service, const std::string& user,
                                                   const core::SecretString& secret) = 0;
    // Nothing stored counts as success.
    virtual std::expected<void, std::string> remove(const std::string& service, const std::string& user) = 0;
};

std::shared_ptr<Keyring> secret_service_keyring();

class KeyringTokenStore final : public TokenStore {
public:
    explicit KeyringTokenStore(std::string account,
                               std::shared_ptr<Keyring> keyring = secret_service_keyring());

    asio::awaitable<std::expected<std::optional<TokenPair>, Error>> read() override;
    asio::awaitable<std::expected<void, Error>> write(TokenPair pair) override;
    asio::awaitable<std::expected<void, Error>> clear() override;

    const std::string& account() const { return m_account; }
    // The keyring user name of an entry: the account, ":" and the entry name.
    std::string entry(std::string_view name) const;

private:
    std::string m_account;
    std::shared_ptr<Keyring> m_keyring;
    rt::RwLock m_lock;
    std::optional<TokenPair> m_cache;
};

// USER, else USERNAME, else "corvane-default"; unset or not UTF-8 counts as
// missing, a set but empty value is used as it is.
std::string keyring_account();

}  // namespace corvane::cloud_client
