/*
 * Turns a secret reference into a value, a decoded key, an agent session or a stored entry by way
 * of the matching backend. A value is looked for in the cache first; on a miss the backend's
 * answer is registered for redaction, then cached and returned. A key file sends its optional
 * passphrase along that same path before it is decoded. `create` fills in the backends and the
 * cache before it hands the object out, and the methods use those pointers without a check, so the
 * ones passed to it must not be null.
 */
#include "auth/registry.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/try.hpp"
#include "redact/values.hpp"
#include "rt/blocking.hpp"

namespace corvane::auth {

namespace secret = core::inventory::secret;

Result<void> validate_passphrase_ref(const SecretRef& ref) {
    const auto& v = ref.value();
    if (std::holds_alternative<secret::Keyring>(v) || std::holds_alternative<secret::Op>(v) ||
        std::holds_alternative<secret::Env>(v))
        return {};
    // A prompt reference gets its own message naming the usable backends; the remaining kinds
    // share the general one below.
    if (std::holds_alternative<secret::Prompt>(v))
        return std::unexpected(BackendError::resolve_failed(
            "an SSH key passphrase cannot use the interactive `prompt` backend; use keyring, op, or env"));
    return std::unexpected(
        BackendError::resolve_failed("an SSH key passphrase must come from a keyring, op, or env backend"));
}

std::shared_ptr<SecretRegistry> SecretRegistry::standard() {
    auto keyring = std::make_shared<KeyringBackend>();
    auto op = std::make_shared<OpBackend>();
    auto agent = std::make_shared<SshAgentBackend>();
    return create(std::move(keyring), std::move(op), std::move(agent));
}

std::shared_ptr<SecretRegistry> SecretRegistry::create(std::shared_ptr<KeyringBackend> keyring,
                                                       std::shared_ptr<OpBackend> op,
                                                       std::shared_ptr<SshAgentBackend> agent,
                                                       SecretCache::Now now) {
    // The constructor is private, which rules out std::make_shared; a member function may still
    // call `new`.
    std::shared_ptr<SecretRegistry> r(new SecretRegistry());
    r->m_ssh_agent = std::move(agent);
    r->m_ssh_key = std::make_shared<SshKeyBackend>();
    r->m_keyring = std::move(keyring);
    r->m_op = std::move(op);
    // The order decides which backend wins when several support a reference. The typed members
    // share ownership with these entries, so `availability` reports on the same objects that
    // `find_backend` returns.
    r->m_backends = {r->m_ssh_agent, r->m_ssh_key, r->m_op, r->m_keyring, std::make_shared<EnvBackend>()};
    r->m_cache = std::make_shared<SecretCache>(cache_ttl, std::move(now));
    return r;
}

std::map<std::string, BackendAvailability> SecretRegistry::availability() const {
    return {{"keyring", m_keyring->availability()},
            {"env", BackendAvailability::ready()},
            {"op", m_op->availability()},
            {"ssh_agent", m_ssh_agent->availability()},
            {"ssh_key", BackendAvailability::ready()}};
}

Result<SecretBackend*> SecretRegistry::find_backend(const SecretRef& ref) const {
    // The returned raw pointer stays owned by `m_backends`, so it is valid only while the registry
    // lives.
    for (const auto& backend : m_backends)
        if (backend->supports(ref)) return backend.get();
    return std::unexpected(
        BackendError::resolve_failed(fmt::format("no backend supports {}", ref.debug_text())));
}

// The reference is taken by value because the coroutine uses it after suspending, when a caller's
// temporary could be gone.
asio::awaitable<Result<SecretString>> SecretRegistry::resolve_value(SecretRef ref) {
    if (auto cached = co_await m_cache->get(ref)) co_return std::move(*cached);
    CO_TRY(auto* backend, find_backend(ref));
    auto value = co_await backend->resolve_value(ref);
    // A failure returns before the put, so errors are not cached and the next call asks the
    // backend again.
    if (!value) co_return value;
    // A value the program holds is never shown, whatever text it turns up in.
    redact::KnownSecrets::process().remember("known-secret", value->view());
    co_await m_cache->put(std::move(ref), SecretString(*value));
    co_return value;
}

asio::awaitable<Result<void>> SecretRegistry::enroll(SecretRef ref, SecretString value) {
    auto backend = find_backend(ref);
    if (!backend) {
        value.clear();
        co_return std::unexpected(std::move(backend.error()));
    }
    auto stored = co_await (*backend)->enroll(ref, std::move(value));
    if (!stored) co_return stored;
    // Dropping the entry after the store matters: done earlier, a resolve running in between could
    // cache the old password again.
    co_await m_cache->invalidate(ref);
    co_return stored;
}

asio::awaitable<Result<libssh::PrivateKey>> SecretRegistry::load_ssh_key(SecretRef ref) {
    const auto* key = std::get_if<secret::SshKey>(&ref.value());
    if (!key) co_return std::unexpected(BackendError::unsupported("ssh_key", "load_ssh_key (wrong kind)"));
    std::optional<SecretString> passphrase;
    if (key->passphrase) {
        // Checked before resolving, so a refused kind of reference does not reach a backend.
        CO_TRY_VOID(validate_passphrase_ref(*key->passphrase));
        CO_TRY(auto resolved, co_await resolve_value(*key->passphrase));
        passphrase = std::move(resolved);
    }
    // The file is read on the blocking pool. The work owns what it uses, the
    // passphrase included, since it outlives a caller that stops waiting.
    auto load = [backend = m_ssh_key, path = key->path, passphrase = std::move(passphrase)] {
        // A null pointer stands for a key without a passphrase; otherwise it points into the
        // closure's own copy.
        return backend->load(path, passphrase ? &*passphrase : nullptr);
    };
    co_return co_await rt::spawn_blocking(std::move(load));
}

asio::awaitable<Result<SshAgentSession>> SecretRegistry::open_ssh_agent_session(SecretRef ref) {
    co_return co_await m_ssh_agent->open_session(ref);
}

}  // namespace corvane::auth
