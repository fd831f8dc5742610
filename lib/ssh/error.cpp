/*
 * Builds the errors of the SSH code and turns them into text for the user. Each factory fixes the
 * kind and moves its arguments into fields that the kinds share, so what a field means depends on
 * the kind: the detail is an I/O error for one and a refusal reason for another. message()
 * switches on the kind and formats the fields that its factory filled. A new kind therefore needs
 * a factory and a case that agree on the fields.
 */
#include "ssh/error.hpp"

#include <fmt/format.h>

namespace corvane::ssh {

// The expected and got fingerprints are neighbouring strings, so swapping them at a call still
// compiles and the text would then name the old key as the new one.
SshError SshError::host_key_changed(std::string host, std::uint16_t port, std::string expected,
                                    std::string got, std::filesystem::path path) {
    SshError e(Kind::host_key_changed);
    e.m_host = std::move(host);
    e.m_port = port;
    e.m_expected = std::move(expected);
    e.m_got = std::move(got);
    e.m_path = std::move(path);
    return e;
}

SshError SshError::host_key_declined(std::string host, std::uint16_t port) {
    SshError e(Kind::host_key_declined);
    e.m_host = std::move(host);
    e.m_port = port;
    return e;
}

// The reason ends the sentence as it stands: user "admin" with reason "no key left" reads
// "authentication failed for user 'admin': no key left".
SshError SshError::auth_failed(std::string user, std::string reason) {
    SshError e(Kind::auth_failed);
    e.m_user = std::move(user);
    e.m_detail = std::move(reason);
    return e;
}

SshError SshError::legacy_rsa_required(std::string host, std::uint16_t port, std::string user) {
    SshError e(Kind::legacy_rsa_required);
    e.m_host = std::move(host);
    e.m_port = port;
    e.m_user = std::move(user);
    return e;
}

// The text shows only the detail, not the algorithm kind or the offered list, so the detail has to
// name the weak algorithms itself if the user is to see them.
SshError SshError::weak_crypto(std::string host, std::uint16_t port, std::string kind,
                               std::vector<std::string> offered, std::string detail) {
    SshError e(Kind::weak_crypto);
    e.m_host = std::move(host);
    e.m_port = port;
    e.m_algorithm_kind = std::move(kind);
    e.m_offered = std::move(offered);
    e.m_detail = std::move(detail);
    return e;
}

SshError SshError::handshake_interrupted(std::string host, std::uint16_t port, std::string detail) {
    SshError e(Kind::handshake_interrupted);
    e.m_host = std::move(host);
    e.m_port = port;
    e.m_detail = std::move(detail);
    return e;
}

SshError SshError::unparseable_handshake(std::string host, std::uint16_t port) {
    SshError e(Kind::unparseable_handshake);
    e.m_host = std::move(host);
    e.m_port = port;
    return e;
}

SshError SshError::network(std::string host, std::uint16_t port, std::string io_error) {
    SshError e(Kind::network);
    e.m_host = std::move(host);
    e.m_port = port;
    e.m_detail = std::move(io_error);
    return e;
}

// deadline_with_interaction_pause returns this when its current timer runs out. The budget starts
// afresh after each question to the user, so the time since the start can be longer: with 30 s, a
// question asked at 10 s and answered at 20 s moves the timeout to 50 s.
SshError SshError::timeout(std::string host, std::uint16_t port) {
    SshError e(Kind::timeout);
    e.m_host = std::move(host);
    e.m_port = port;
    return e;
}

SshError SshError::known_hosts_io(std::filesystem::path path, std::string message) {
    SshError e(Kind::known_hosts_io);
    e.m_path = std::move(path);
    e.m_detail = std::move(message);
    return e;
}

SshError SshError::known_hosts_duplicate(std::string host, std::uint16_t port) {
    SshError e(Kind::known_hosts_duplicate);
    e.m_host = std::move(host);
    e.m_port = port;
    return e;
}

SshError SshError::subsystem_refused(std::string host, std::uint16_t port, std::string subsystem,
                                     std::string detail) {
    SshError e(Kind::subsystem_refused);
    e.m_host = std::move(host);
    e.m_port = port;
    e.m_subsystem = std::move(subsystem);
    e.m_detail = std::move(detail);
    return e;
}

// The common host and port hold the jump host here, and the target has fields of its own. Code
// that reads the host of this error gets the machine that refused the tunnel, not the one the user
// wanted to reach.
SshError SshError::jump_tunnel_refused(std::string jump_host, std::uint16_t jump_port,
                                       std::string target_host, std::uint16_t target_port,
                                       std::string detail) {
    SshError e(Kind::jump_tunnel_refused);
    e.m_host = std::move(jump_host);
    e.m_port = jump_port;
    e.m_target_host = std::move(target_host);
    e.m_target_port = target_port;
    e.m_detail = std::move(detail);
    return e;
}

// The deadline code also uses this kind when its message queue ends with no result, which reads
// "ssh error: connect attempt ended without a result".
SshError SshError::other(std::string message) {
    return with_detail(Kind::other, std::move(message));
}

SshError SshError::host_key_unanswered(std::string detail) {
    return with_detail(Kind::host_key_unanswered, std::move(detail));
}

SshError SshError::channel_open_failed(std::string detail) {
    return with_detail(Kind::channel_open_failed, std::move(detail));
}

SshError SshError::channel_request_failed(std::string detail) {
    return with_detail(Kind::channel_request_failed, std::move(detail));
}

SshError SshError::session_closed(std::string detail) {
    return with_detail(Kind::session_closed, std::move(detail));
}

SshError SshError::no_ssh_server(std::string host, std::uint16_t port) {
    SshError e(Kind::no_ssh_server);
    e.m_host = std::move(host);
    e.m_port = port;
    return e;
}

// The user comes first here but last in legacy_rsa_required. User and host are both strings, so a
// mixed-up order compiles. The port is kept in the error but doesn't appear in the text.
SshError SshError::password_refused(std::string user, std::string host, std::uint16_t port) {
    SshError e(Kind::password_refused);
    e.m_user = std::move(user);
    e.m_host = std::move(host);
    e.m_port = port;
    return e;
}

// There is no default case, so a compiler that warns about unhandled enumerators can point out a
// kind added without a text.
std::string SshError::message() const {
    switch (m_kind) {
        // The adjacent literals join into one string, so each piece must keep its trailing space.
        // Placeholders are filled by position, and two swapped string arguments would still
        // compile.
        case Kind::host_key_changed:
            return fmt::format(
                "host key for {}:{} changed since last connect — expected {}, got {}. If the change is "
                "legitimate "
                "(device re-imaged or re-keyed), reconnect and approve the replacement in the warning "
                "dialog. Pins "
                "are stored in {}.",
                m_host, m_port, m_expected, m_got, m_path.string());
        case Kind::host_key_declined:
            return fmt::format("user declined to trust the host key for {}:{}", m_host, m_port);
        case Kind::auth_failed:
            return fmt::format("authentication failed for user '{}': {}", m_user, m_detail);
        case Kind::legacy_rsa_required:
            return fmt::format(
                "device {}:{} requires the legacy SHA-1 ssh-rsa key signature for user '{}' (it advertised "
                "no "
                "rsa-sha2 support)",
                m_host, m_port, m_user);
        case Kind::weak_crypto:
            return fmt::format(
                "server at {}:{} only offered weak crypto: {}. Corvane requires modern SSH ciphers; opt in "
                "via the "
                "warning dialog (this device only), upgrade firmware, or use a jumphost.",
                m_host, m_port, m_detail);
        // The wording says that the legacy algorithms were already allowed, so this kind is
        // accurate only for an attempt that was made with them.
        case Kind::handshake_interrupted:
            return fmt::format(
                "ssh handshake with {}:{} was interrupted before algorithm negotiation completed ({}) — the "
                "device "
                "would not complete the handshake even with Corvane's legacy algorithms allowed. It may "
                "require "
                "algorithms Corvane does not support, or a firewall/ACL may be dropping the connection. "
                "Check the "
                "device's SSH settings and firmware.",
                m_host, m_port, m_detail);
        case Kind::unparseable_handshake:
            return fmt::format(
                "the device at {}:{} sent an SSH handshake Corvane could not parse — a protocol field "
                "contained "
                "characters that are not valid ASCII/UTF-8, which the SSH standard does not permit. This is "
                "a "
                "firmware-level defect in the device's SSH server; updating the device firmware typically "
                "resolves "
                "it.",
                m_host, m_port);
        case Kind::network:
            return fmt::format("network error connecting to {}:{}: {}", m_host, m_port, m_detail);
        case Kind::timeout:
            return fmt::format("timeout connecting to {}:{}", m_host, m_port);
        case Kind::known_hosts_io:
            return fmt::format("known_hosts I/O at {}: {}", m_path.string(), m_detail);
        case Kind::known_hosts_duplicate:
            return fmt::format("known_hosts already contains an entry for {}:{}", m_host, m_port);
        // The hint about SFTP servers is fixed text and doesn't depend on the subsystem's name, so
        // it fits only a refused file transfer.
        case Kind::subsystem_refused:
            return fmt::format(
                "the SSH server at {}:{} would not start the '{}' subsystem ({}) — file transfer needs an "
                "SFTP "
                "server enabled on the device. On Junos: `set system services ssh sftp-server`; on Linux/BSD "
                "check "
                "sshd_config's `Subsystem sftp` line.",
                m_host, m_port, m_subsystem, m_detail);
        case Kind::jump_tunnel_refused:
            return fmt::format(
                "jump host {}:{} would not open a tunnel to {}:{} ({}) — check the jump's sshd allows TCP "
                "forwarding (`AllowTcpForwarding yes`) and that the target is reachable FROM the jump host.",
                m_host, m_port, m_target_host, m_target_port, m_detail);
        // These five kinds share one text, and only the detail tells them apart for the user. Code
        // that must distinguish them has to look at the kind, not at the message.
        case Kind::other:
        case Kind::host_key_unanswered:
        case Kind::channel_open_failed:
        case Kind::channel_request_failed:
        case Kind::session_closed:
            return fmt::format("ssh error: {}", m_detail);
        case Kind::no_ssh_server:
            return fmt::format("no SSH server answered at {}:{}", m_host, m_port);
        case Kind::password_refused:
            return fmt::format("The password for {}@{} was refused", m_user, m_host);
    }
    // Reached only if the kind matches no case above; the caller then gets an empty string.
    return {};
}

}  // namespace corvane::ssh
