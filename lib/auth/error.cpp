#include "auth/error.hpp"

#include <fmt/format.h>

namespace corvane::auth {

BackendError BackendError::unsupported(std::string_view backend, std::string_view operation) {
    return {Kind::Unsupported, backend, std::string(operation)};
}
BackendError BackendError::unavailable(std::string_view backend, std::string reason) {
    return {Kind::Unavailable, backend, std::move(reason)};
}
BackendError BackendError::no_entry(std::string_view backend) {
    return {Kind::NoEntry, backend, {}};
}
BackendError BackendError::op_cli(std::string message) {
    return {Kind::OpCli, {}, std::move(message)};
}
BackendError BackendError::resolve_failed(std::string message) {
    return {Kind::ResolveFailed, {}, std::move(message)};
}
BackendError BackendError::enroll_failed(std::string message) {
    return {Kind::EnrollFailed, {}, std::move(message)};
}
BackendError BackendError::ssh_key_file(std::string message) {
    return {Kind::SshKeyFile, {}, std::move(message)};
}
BackendError BackendError::ssh_key_encrypted() {
    return {Kind::SshKeyEncrypted, {}, {}};
}
BackendError BackendError::wrong_passphrase() {
    return {Kind::WrongPassphrase, {}, {}};
}
BackendError BackendError::ssh_key_parse(std::string message) {
    return {Kind::SshKeyParse, {}, std::move(message)};
}

std::string BackendError::message() const {
    switch (m_kind) {
        case Kind::Unsupported:
            return fmt::format("backend '{}' does not support {}", m_backend, m_detail);
        case Kind::Unavailable:
            return fmt::format("backend '{}' unavailable: {}", m_backend, m_detail);
        case Kind::NoEntry:
            return fmt::format("no entry for {} reference", m_backend);
        case Kind::OpCli:
            return fmt::format("op CLI error: {}", m_detail);
        case Kind::ResolveFailed:
            return fmt::format("resolve failed: {}", m_detail);
        case Kind::EnrollFailed:
            return fmt::format("enroll failed: {}", m_detail);
        case Kind::SshKeyFile:
            return fmt::format("ssh key file error: {}", m_detail);
        case Kind::SshKeyEncrypted:
            return "this SSH key is passphrase-protected — add its passphrase to the auth profile";
        case Kind::WrongPassphrase:
            return "wrong passphrase for the SSH key";
        case Kind::SshKeyParse:
            return fmt::format("could not parse the SSH key: {}", m_detail);
    }
    return {};
}

}  // namespace corvane::auth
