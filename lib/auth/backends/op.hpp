#pragma once

// Secrets read through the 1Password command-line tool: `op read -- <ref>`.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/availability.hpp"
#include "auth/backend.hpp"

namespace corvane::auth {

class OpBackend final : public SecretBackend {
public:
    // `op` may wait for the user to unlock 1Password, so the bound is generous;
    // it only keeps a wedged tool from holding a resolution forever.
    static constexpr std::chrono::seconds default_timeout{60};

    // Finds `op` on the process's PATH.
    OpBackend();
    // Finds `op` on the given PATH text (none: PATH unset).
    explicit OpBackend(std::optional<std::string> path_var,
                       std::chrono::milliseconds timeout = default_timeout);

    // The first "<dir>/op" that is a regular file (links followed). Empty and
    // relative entries are skipped: they name the working folder, which must
    // never decide which program receives a secret request.
    static std::optional<std::filesystem::path> find_op(std::optional<std::string_view> path_var);

    BackendAvailability availability() const { return m_availability; }
    const std::optional<std::filesystem::path>& op_path() const noexcept { return m_op_path; }

    std::string_view kind() const noexcept override { return "op"; }
    bool supports(const SecretRef& ref) const noexcept override;
    asio::awaitable<Result<SecretString>> resolve_value(SecretRef ref) override;
    asio::awaitable<Result<void>> enroll(SecretRef ref, SecretString value) override;

private:
    std::optional<std::filesystem::path> m_op_path;
    BackendAvailability m_availability;
    std::chrono::milliseconds m_timeout;
};

// What `op` printed and how it ended. Blocking; used by OpBackend.
struct OpRun {
    int exit_code = 0;    // valid when exited
    bool exited = false;  // a normal exit (else killed by a signal)
    int signal = 0;
    SecretString out;  // standard output
    std::string err;   // standard error
};

// The failure text of a launch or a timeout.
std::expected<OpRun, std::string> run_op(const std::filesystem::path& program, std::string_view reference,
                                         std::chrono::milliseconds timeout);

// The BackendError for an unsuccessful run, by the phrases in its standard error.
BackendError op_failure(const OpRun& run, std::string_view reference);

}  // namespace corvane::auth
