/*
 * Keeps a token pair in a blocking keyring and serves repeat reads from memory. Reading, writing
 * and clearing follow one path: a job that owns copies of what it needs goes through run_job to a
 * blocking thread, its result comes back in two layers of expected, and m_cache is changed under
 * m_lock only after the keyring calls have succeeded. The lock is not held while the keyring
 * works, so a slow keyring does not hold up readers of the cache.
 */
#include "cloud_client/tokens.hpp"

#include <cstdlib>
#include <exception>

#include "core/utf8.hpp"
#include "rt/blocking.hpp"

namespace corvane::cloud_client {

namespace {

namespace ss = auth::secret_service;

class SecretServiceKeyring final : public Keyring {
public:
    std::expected<core::SecretString, ss::LookupError> lookup(const std::string& service,
                                                              const std::string& user) override {
        return ss::lookup(service, user);
    }
    std::expected<void, std::string> store(const std::string& service, const std::string& user,
                                           const core::SecretString& secret) override {
        return ss::store(service, user, secret);
    }
    std::expected<void, std::string> remove(const std::string& service, const std::string& user) override {
        return ss::clear(service, user);
    }
};

// The job's failure when it could not be joined: it threw.
template <class T, class F>
asio::awaitable<std::expected<T, Error>> run_job(F job) {
    try {
        // T is itself an expected here, so an error the job returns travels inside a successful
        // outer value; only an exception becomes the outer error.
        co_return co_await rt::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(Error::internal(std::string("spawn_blocking join: ") + e.what()));
    } catch (...) {
        co_return std::unexpected(Error::internal("spawn_blocking join: unknown failure"));
    }
}

}  // namespace

std::shared_ptr<Keyring> secret_service_keyring() {
    // Built once, on the first call, even when threads race; later calls share the same object.
    static const auto keyring = std::make_shared<SecretServiceKeyring>();
    return keyring;
}

KeyringTokenStore::KeyringTokenStore(std::string account, std::shared_ptr<Keyring> keyring)
    : m_account(std::move(account)), m_keyring(std::move(keyring)) {
}

// With account "dev", the name "access_token" gives "dev:access_token". Changing this form would
// leave tokens that are already stored unfound.
std::string KeyringTokenStore::entry(std::string_view name) const {
    return m_account + ":" + std::string(name);
}

asio::awaitable<std::expected<std::optional<TokenPair>, Error>> KeyringTokenStore::read() {
    {
        auto guard = co_await m_lock.read();
        // A hit returns a copy made under the read guard. The inner scope drops that guard before
        // the write lock is taken further down.
        if (m_cache) co_return std::optional<TokenPair>(*m_cache);
    }
    using Result = std::expected<std::optional<TokenPair>, Error>;
    // Captures the shared pointer and finished strings, not this, so the job does not depend on
    // the store's lifetime while it runs on another thread.
    auto job = [keyring = m_keyring, access_user = entry("access_token"),
                refresh_user = entry("refresh_token")]() -> Result {
        const std::string service(keyring_service);
        auto access = keyring->lookup(service, access_user);
        if (!access) {
            if (access.error().kind() == ss::LookupError::Kind::missing) return std::optional<TokenPair>();
            return std::unexpected(Error::keychain(access.error().message()));
        }
        auto refresh = keyring->lookup(service, refresh_user);
        if (!refresh) {
            // Half a pair counts as none: access found but refresh missing gives an empty success,
            // not an error.
            if (refresh.error().kind() == ss::LookupError::Kind::missing) return std::optional<TokenPair>();
            return std::unexpected(Error::keychain(refresh.error().message()));
        }
        return std::optional<TokenPair>(TokenPair{std::move(*access), std::move(*refresh)});
    };
    auto joined = co_await run_job<Result>(std::move(job));
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    Result result = std::move(*joined);
    // Only a complete pair is cached; after an empty result the next read asks the keyring again.
    if (result && *result) {
        auto guard = co_await m_lock.write();
        m_cache = **result;
    }
    co_return result;
}

asio::awaitable<std::expected<void, Error>> KeyringTokenStore::write(TokenPair pair) {
    using Result = std::expected<void, Error>;
    // The tokens are copied, not moved, because pair itself goes into the cache at the end.
    auto job = [keyring = m_keyring, access_user = entry("access_token"),
                refresh_user = entry("refresh_token"), access = pair.access,
                refresh = pair.refresh]() -> Result {
        const std::string service(keyring_service);
        if (auto r = keyring->store(service, access_user, access); !r)
            return std::unexpected(Error::keychain(r.error()));
        if (auto r = keyring->store(service, refresh_user, refresh); !r)
            return std::unexpected(Error::keychain(r.error()));
        return {};
    };
    auto joined = co_await run_job<Result>(std::move(job));
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    if (!*joined) co_return std::unexpected(std::move(joined->error()));
    auto guard = co_await m_lock.write();
    m_cache = std::move(pair);
    co_return Result{};
}

asio::awaitable<std::expected<void, Error>> KeyringTokenStore::clear() {
    using Result = std::expected<void, Error>;
    auto job = [keyring = m_keyring, access_user = entry("access_token"),
                refresh_user = entry("refresh_token")]() -> Result {
        const std::string service(keyring_service);
        if (auto r = keyring->remove(service, access_user); !r)
            return std::unexpected(Error::keychain(r.error()));
        if (auto r = keyring->remove(service, refresh_user); !r)
            return std::unexpected(Error::keychain(r.error()));
        return {};
    };
    auto joined = co_await run_job<Result>(std::move(job));
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    if (!*joined) co_return std::unexpected(std::move(joined->error()));
    auto guard = co_await m_lock.write();
    // Without this, read would go on answering from memory after the entries are gone.
    m_cache.reset();
    co_return Result{};
}

std::string keyring_account() {
    for (const char* name : {"USER", "USERNAME"}) {
        const char* value = std::getenv(name);
        // The value counts only when its valid part spans its whole length; otherwise the loop
        // moves on to the next variable.
        if (value && core::utf8_valid_up_to(value) == std::string_view(value).size()) return value;
    }
    return "corvane-default";
}

}  // namespace corvane::cloud_client
