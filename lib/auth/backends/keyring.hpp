#pragma once

// Secrets in the operating system's keyring: service "corvane", user name =
// the reference's key. The only backend that stores.

#include "auth/availability.hpp"
#include "auth/backend.hpp"

namespace corvane::auth {

class KeyringBackend final : public SecretBackend {
public:
    static constexpr std::string_view service = "corvane";

    // Probes the keyring now (blocking).
    KeyringBackend();
    explicit KeyringBackend(BackendAvailability initial) : m_availability(std::move(initial)) {}

    // Writes, reads back and deletes an entry of its own. Blocking; a keyring
    // that does not answer ends it after one keyring timeout.
    static BackendAvailability probe();

    BackendAvailability availability() const { return m_availability.get(); }

    std::string_view kind() const noexcept override { return "keyring"; }
    bool supports(const SecretRef& ref) const noexcept override;
    asio::awaitable<Result<SecretString>> resolve_value(SecretRef ref) override;
    asio::awaitable<Result<void>> enroll(SecretRef ref, SecretString value) override;

private:
    // Blocking. The recorded availability, probed again when it was not ready:
    // a keyring daemon started after us is found without a restart.
    Result<void> ensure_available();

    AvailabilitySlot m_availability;
};

}  // namespace corvane::auth
