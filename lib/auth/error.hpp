#pragma once

// The error of every registry and backend operation; its message reaches the
// user unchanged.

#include <string>
#include <string_view>

namespace corvane::auth {

class BackendError {
public:
    enum class Kind {
        unsupported,        // backend kind, operation name
        unavailable,        // backend kind, reason
        no_entry,           // backend kind
        op_cli,             // message
        resolve_failed,     // message
        enroll_failed,      // message
        ssh_key_file,       // message
        ssh_key_encrypted,  //
        wrong_passphrase,   //
        ssh_key_parse,      // message
    };

    static BackendError unsupported(std::string_view backend, std::string_view operation);
    static BackendError unavailable(std::string_view backend, std::string reason);
    static BackendError no_entry(std::string_view backend);
    static BackendError op_cli(std::string message);
    static BackendError resolve_failed(std::string message);
    static BackendError enroll_failed(std::string message);
    static BackendError ssh_key_file(std::string message);
    static BackendError ssh_key_encrypted();
    static BackendError wrong_passphrase();
    static BackendError ssh_key_parse(std::string message);

    Kind kind() const noexcept { return m_kind; }
    // The backend kind of Unsupported, Unavailable and NoEntry; empty otherwise.
    std::string_view backend() const noexcept { return m_backend; }
    // The operation, reason or message; empty for the cases without one.
    const std::string& detail() const noexcept { return m_detail; }

    std::string message() const;

    bool operator==(const BackendError&) const = default;

private:
    BackendError(Kind kind, std::string_view backend, std::string detail)
        : m_kind(kind), m_backend(backend), m_detail(std::move(detail)) {}

    Kind m_kind;
    std::string_view m_backend;  // always a static text
    std::string m_detail;
};

}  // namespace corvane::auth
