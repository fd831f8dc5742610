#pragma once

// The SSH engine's one error type. Its message is what every caller shows the
// user, unchanged.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::ssh {

class SshError {
public:
    enum class Kind {
        host_key_changed,       // host, port, expected, got, path
        host_key_declined,      // host, port
        auth_failed,            // user, reason
        legacy_rsa_required,    // host, port, user
        weak_crypto,            // host, port, kind, offered, detail
        handshake_interrupted,  // host, port, detail
        unparseable_handshake,  // host, port
        network,                // host, port, the system's error text
        timeout,                // host, port
        known_hosts_io,         // path, message
        known_hosts_duplicate,  // host, port
        subsystem_refused,      // host, port, subsystem, detail
        jump_tunnel_refused,    // jump host, jump port, target host, target port, detail
        other,                  // message
        no_ssh_server,          // host, port: something took the TCP connection but sent no SSH banner
        password_refused,       // user, host, port
        // Shown as other is, "ssh error: {detail}"; told apart for the callers that act on them.
        host_key_unanswered,     // detail: nobody took or answered the host-key question
        channel_open_failed,     // detail: the connection's actor is gone or the server refused
        channel_request_failed,  // detail: which request ("request_pty: ...") and why it failed
        session_closed,          // detail: the shell session is closed or its writer has stopped
    };

    static SshError host_key_changed(std::string host, std::uint16_t port, std::string expected,
                                     std::string got, std::filesystem::path path);
    static SshError host_key_declined(std::string host, std::uint16_t port);
    static SshError auth_failed(std::string user, std::string reason);
    static SshError legacy_rsa_required(std::string host, std::uint16_t port, std::string user);
    static SshError weak_crypto(std::string host, std::uint16_t port, std::string kind,
                                std::vector<std::string> offered, std::string detail);
    static SshError handshake_interrupted(std::string host, std::uint16_t port, std::string detail);
    static SshError unparseable_handshake(std::string host, std::uint16_t port);
    static SshError network(std::string host, std::uint16_t port, std::string io_error);
    static SshError timeout(std::string host, std::uint16_t port);
    static SshError known_hosts_io(std::filesystem::path path, std::string message);
    static SshError known_hosts_duplicate(std::string host, std::uint16_t port);
    static SshError subsystem_refused(std::string host, std::uint16_t port, std::string subsystem,
                                      std::string detail);
    static SshError jump_tunnel_refused(std::string jump_host, std::uint16_t jump_port,
                                        std::string target_host, std::uint16_t target_port,
                                        std::string detail);
    static SshError other(std::string message);
    static SshError no_ssh_server(std::string host, std::uint16_t port);
    static SshError password_refused(std::string user, std::string host, std::uint16_t port);
    static SshError host_key_unanswered(std::string detail);
    static SshError channel_open_failed(std::string detail);
    static SshError channel_request_failed(std::string detail);
    static SshError session_closed(std::string detail);

    Kind kind() const noexcept { return m_kind; }
    std::string message() const;

    const std::string& host() const noexcept { return m_host; }
    std::uint16_t port() const noexcept { return m_port; }
    const std::string& user() const noexcept { return m_user; }
    // The reason, detail or message of the cases that carry one.
    const std::string& detail() const noexcept { return m_detail; }
    // weak_crypto: the algorithm kind ("Kex", "Key", "Cipher", "Compression", "Mac") and the server's list.
    const std::string& algorithm_kind() const noexcept { return m_algorithm_kind; }
    const std::vector<std::string>& offered() const noexcept { return m_offered; }
    // host_key_changed: the pinned and the presented fingerprint.
    const std::string& expected() const noexcept { return m_expected; }
    const std::string& got() const noexcept { return m_got; }
    const std::filesystem::path& path() const noexcept { return m_path; }

    bool operator==(const SshError&) const = default;

private:
    explicit SshError(Kind kind) : m_kind(kind) {}
    static SshError with_detail(Kind kind, std::string detail) {
        SshError e(kind);
        e.m_detail = std::move(detail);
        return e;
    }

    Kind m_kind;
    std::string m_host;
    std::uint16_t m_port = 0;
    std::string m_user;
    std::string m_detail;
    std::string m_algorithm_kind;
    std::vector<std::string> m_offered;
    std::string m_expected;
    std::string m_got;
    std::filesystem::path m_path;
    // jump_tunnel_refused: the target hop.
    std::string m_target_host;
    std::uint16_t m_target_port = 0;
    // subsystem_refused: the subsystem's name.
    std::string m_subsystem;
};

}  // namespace corvane::ssh
