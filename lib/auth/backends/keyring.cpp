#include "auth/backends/keyring.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "auth/secret_service.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "rt/blocking.hpp"

namespace corvane::auth {

namespace {

const std::string service_name{KeyringBackend::service};

BackendAvailability needs_install(std::string_view error) {
    return BackendAvailability::needs_install(
        fmt::format("OS keychain unavailable — install gnome-keyring (Debian/Ubuntu: `sudo apt install "
                    "gnome-keyring`) and "
                    "ensure the daemon is running. Underlying error: {}",
                    error));
}

std::string probe_user() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = since_epoch.count() < 0
                           ? 0
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return fmt::format("__corvane_keyring_probe_{}_{}", ::getpid(), nanos);
}

}  // namespace

KeyringBackend::KeyringBackend() : m_availability(probe()) {
}

BackendAvailability KeyringBackend::probe() {
    const std::string user = probe_user();
    // A keyring that does not answer is given one call's wait, not one per step.
    if (auto cleared = secret_service::clear(service_name, user);
        !cleared && cleared.error() == secret_service::timeout_text(secret_service::answer_timeout))
        return needs_install(cleared.error());
    // The session collection lives in memory and needs no prompt: a desktop
    // without a default keyring yet must not get a keyring-creation dialog, or
    // a hung start-up, just because the program started.
    if (auto stored = secret_service::store(service_name, user, SecretString(std::string_view("probe")),
                                            secret_service::Collection::session);
        !stored)
        return needs_install(stored.error());
    // A missing entry right after a store is as much a failure as an error.
    if (auto read = secret_service::lookup(service_name, user); !read)
        return needs_install(read.error().kind() == secret_service::LookupError::Kind::missing
                                 ? "the probe entry could not be read back"
                                 : read.error().message());
    (void)secret_service::clear(service_name, user);
    return BackendAvailability::ready();
}

bool KeyringBackend::supports(const SecretRef& ref) const noexcept {
    return std::holds_alternative<core::inventory::secret::Keyring>(ref.value());
}

Result<void> KeyringBackend::ensure_available() {
    auto current = m_availability.get();
    if (!current.is_ready()) {
        current = probe();
        m_availability.set(current);
        if (current.is_ready()) CORVANE_LOG_INFO("auth::keyring", "keyring became available");
    }
    if (!current.is_ready()) return std::unexpected(BackendError::unavailable("keyring", current.hint));
    return {};
}

asio::awaitable<Result<SecretString>> KeyringBackend::resolve_value(SecretRef ref) {
    const auto* keyring = std::get_if<core::inventory::secret::Keyring>(&ref.value());
    if (!keyring)
        co_return std::unexpected(BackendError::unsupported("keyring", "resolve_value (wrong kind)"));
    auto work = [this, user = keyring->key]() -> Result<SecretString> {
        TRY(ensure_available());
        auto value = secret_service::lookup(service_name, user);
        if (value) return std::move(*value);
        if (value.error().kind() == secret_service::LookupError::Kind::missing)
            return std::unexpected(BackendError::no_entry("keyring"));
        // The daemon may have gone away since it was last seen.
        m_availability.set(probe());
        return std::unexpected(BackendError::resolve_failed(value.error().message()));
    };
    co_return co_await rt::spawn_blocking(std::move(work));
}

asio::awaitable<Result<void>> KeyringBackend::enroll(SecretRef ref, SecretString value) {
    const auto* keyring = std::get_if<core::inventory::secret::Keyring>(&ref.value());
    if (!keyring) co_return std::unexpected(BackendError::unsupported("keyring", "enroll (wrong kind)"));
    // The value moves into the job, so it is wiped when the job ends, also if
    // this coroutine is abandoned meanwhile.
    auto work = [this, user = keyring->key, secret = std::move(value)]() -> Result<void> {
        if (auto ok = ensure_available(); !ok) return ok;
        if (auto stored = secret_service::store(service_name, user, secret); !stored) {
            m_availability.set(probe());
            return std::unexpected(BackendError::enroll_failed(stored.error()));
        }
        return {};
    };
    co_return co_await rt::spawn_blocking(std::move(work));
}

}  // namespace corvane::auth
