#pragma once

// The SSH-agent kind: agent sessions for SSH authentication, never text values.

#include "auth/agent.hpp"
#include "auth/availability.hpp"
#include "auth/backend.hpp"

namespace corvane::auth {

class SshAgentBackend final : public SecretBackend {
public:
    // Probes SSH_AUTH_SOCK now (a blocking connect, nothing sent).
    SshAgentBackend();
    explicit SshAgentBackend(BackendAvailability initial) : m_availability(std::move(initial)) {}

    static BackendAvailability probe();

    BackendAvailability availability() const { return m_availability.get(); }

    // Refuses other kinds. While the recorded availability is not ready the
    // socket is probed again first, so an agent started after us is used; a
    // session whose SSH_AUTH_SOCK dial fails records the agent as gone.
    asio::awaitable<Result<SshAgentSession>> open_session(const SecretRef& ref);

    std::string_view kind() const noexcept override { return "ssh_agent"; }
    bool supports(const SecretRef& ref) const noexcept override;
    asio::awaitable<Result<SecretString>> resolve_value(SecretRef ref) override;
    asio::awaitable<Result<void>> enroll(SecretRef ref, SecretString value) override;

private:
    AvailabilitySlot m_availability;
};

}  // namespace corvane::auth
