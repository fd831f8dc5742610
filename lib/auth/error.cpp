#include "auth/error.hpp"

#include <fmt/format.h>

namespace corvane::auth {

BackendError BackendError::unsupported(std::string_view backend, std::string_view operation) {
    return {Kind::unsupported, backend, std::string(operation)};
}
BackendError BackendError::unavailable(std::string_view backend, std::string reason) {
    return {Kind::unavailable, backend, std::move(reason)};
}
BackendError BackendError::no_entry(std::string_view backend) {
    return {Kind::no_entry, backend, {}};
}
BackendError BackendError::op_cli(std::string message) {
    return {Kind::op_cli, {}, std::move(message)};
}
BackendError BackendError::resolve_failed(std::string message) {
    return {Kind::resolve_failed, {}, std::move(message)};
}
BackendError BackendError::enroll_failed(std::string message) {
    return {Kind::enroll_failed, {}, std::move(message)};
}
BackendError BackendError::ssh_key_file(std::string message) {
    return {Kind::ssh_key_file, {}, std::move(message)};
}
BackendError BackendError::ssh_key_encrypted() {
    return {Kind::ssh_key_encrypted, {}, {}};
}
BackendError BackendError::wrong_passphrase() {
    return {Kind::wrong_passphrase, {}, {}};
}
BackendError BackendError::ssh_key_parse(std::string message) {
    return {Kind::ssh_key_parse, {}, std::move(message)};
}

std::string BackendError::message() const {
    switch (m_kind) {
        case Kind::unsupported:
            return fmt::format("backend '{}' does not support {}", m_backend, m_detail);
        case Kind::unavailable:
            return fmt::format("backend '{}' unavailable: {}", m_backend, m_detail);
        case Kind::no_entry:
            return fmt::format("no entry for {} reference", m_backend);
        case Kind::op_cli:
            return fmt::format("op CLI error: {}", m_detail);
        case Kind::resolve_failed:
            return fmt::format("resolve failed: {}", m_detail);
        case Kind::enroll_failed:
            return fmt::format("enroll failed: {}", m_detail);
        case Kind::ssh_key_file:
            return fmt::format("ssh key file error: {}", m_detail);
        case Kind::ssh_key_encrypted:
            return "this SSH key is passphrase-protected — add its passphrase to the auth profile";
        case Kind::wrong_passphrase:
            return "wrong passphrase for the SSH key";
        case Kind::ssh_key_parse:
            return fmt::format("could not parse the SSH key: {}", m_detail);
    }
    return {};
}

}  // namespace corvane::auth
