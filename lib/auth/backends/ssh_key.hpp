#pragma once

// SSH private-key files: decoded for SSH authentication (through the
// registry's load_ssh_key), and probed for the interface's key picker. Never a
// source of text values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"

#include "auth/backend.hpp"
#include "auth/libssh.hpp"

namespace corvane::auth {

struct KeyProbeVerdict {
    enum class Status { unencrypted, encrypted, unparseable, unreadable };
    Status status = Status::unencrypted;
    std::string text;  // the hint of Unparseable, the detail of Unreadable

    bool operator==(const KeyProbeVerdict&) const = default;
};

// {"status":"unencrypted"}, {"status":"encrypted"}, {"status":"unparseable","hint":…},
// {"status":"unreadable","detail":…}.
void to_json(Json& out, const KeyProbeVerdict& verdict);

class SshKeyBackend final : public SecretBackend {
public:
    // Key files are a few kilobytes; anything larger is refused unread.
    static constexpr std::uint64_t max_key_file_bytes = 1024 * 1024;

    // A leading "~", "~/" or "~\" becomes HOME when HOME is set; anything else is kept.
    static std::filesystem::path expand_home(const std::filesystem::path& path);

    // Read and decode the key file on the calling thread (it blocks: from a
    // coroutine, call them through rt::spawn_blocking). Only regular files are
    // read: a named pipe, a device or a folder is refused at once.
    Result<libssh::PrivateKey> load(const std::filesystem::path& path, const SecretString* passphrase) const;
    KeyProbeVerdict probe(const std::filesystem::path& path) const;

    std::string_view kind() const noexcept override { return "ssh_key"; }
    bool supports(const SecretRef& ref) const noexcept override;
    asio::awaitable<Result<SecretString>> resolve_value(SecretRef ref) override;
    asio::awaitable<Result<void>> enroll(SecretRef ref, SecretString value) override;
};

}  // namespace corvane::auth
