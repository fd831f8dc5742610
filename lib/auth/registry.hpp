#pragma once

// Where a SecretRef becomes a value, a decoded key, an agent session or a
// stored secret. One registry per process, shared by everything that needs
// credentials; resolved values are cached for 60 s in wiped memory.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/agent.hpp"
#include "auth/availability.hpp"
#include "auth/backend.hpp"
#include "auth/backends/env.hpp"
#include "auth/backends/keyring.hpp"
#include "auth/backends/op.hpp"
#include "auth/backends/ssh_agent.hpp"
#include "auth/backends/ssh_key.hpp"
#include "auth/cache.hpp"

namespace corvane::auth {

using SecretCache = ZeroizingCache<SecretRef>;

// Only keyring, op and env references may hold a key's passphrase.
Result<void> validate_passphrase_ref(const SecretRef& ref);

class SecretRegistry {
public:
    static constexpr std::chrono::seconds cache_ttl{60};

    // The keyring, `op` and the agent are probed here, synchronously; a
    // keyring that does not answer holds start-up for one keyring timeout.
    static std::shared_ptr<SecretRegistry> standard();
    // The same list over given backends, and the clock the cache reads.
    static std::shared_ptr<SecretRegistry> create(std::shared_ptr<KeyringBackend> keyring,
                                                  std::shared_ptr<OpBackend> op,
                                                  std::shared_ptr<SshAgentBackend> agent,
                                                  SecretCache::Now now = &SecretCache::Clock::now);

    // Backend kind → availability, five entries, as last seen.
    std::map<std::string, BackendAvailability> availability() const;

    // The first backend that supports the reference.
    Result<SecretBackend*> find_backend(const SecretRef& ref) const;

    // The cache first; a miss asks the backend and caches what it returns.
    asio::awaitable<Result<SecretString>> resolve_value(SecretRef ref);
    // Stores through the reference's backend, then drops its cached value.
    asio::awaitable<Result<void>> enroll(SecretRef ref, SecretString value);

    KeyProbeVerdict probe_ssh_key(const std::filesystem::path& path) const { return m_ssh_key->probe(path); }
    // The passphrase, if any, is resolved through the cache and wiped once the
    // key is decoded.
    asio::awaitable<Result<libssh::PrivateKey>> load_ssh_key(SecretRef ref);
    asio::awaitable<Result<SshAgentSession>> open_ssh_agent_session(SecretRef ref);

    SecretCache& cache() noexcept { return *m_cache; }

private:
    SecretRegistry() = default;

    std::vector<std::shared_ptr<SecretBackend>> m_backends;
    std::shared_ptr<SshAgentBackend> m_ssh_agent;
    std::shared_ptr<SshKeyBackend> m_ssh_key;
    std::shared_ptr<KeyringBackend> m_keyring;
    std::shared_ptr<OpBackend> m_op;
    std::shared_ptr<SecretCache> m_cache;
};

}  // namespace corvane::auth
