#pragma once

// Trust-on-first-use pins of server host keys, kept in known_hosts.toml.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "rt/rwlock.hpp"
#include "ssh/error.hpp"

namespace corvane::ssh {

// The SHA-256 digest of a public key's SSH wire encoding.
class Fingerprint {
public:
    static Fingerprint sha256(std::string_view key_blob);
    // Exactly "SHA256:" and 43 characters of unpadded base64 of 32 bytes.
    static std::optional<Fingerprint> parse(std::string_view text);

    std::string to_string() const;
    const std::array<std::uint8_t, 32>& bytes() const noexcept { return m_bytes; }

    // Constant time over all 32 bytes.
    bool operator==(const Fingerprint& other) const noexcept;

private:
    std::array<std::uint8_t, 32> m_bytes{};
};

struct HostEntry {
    std::string host;
    std::uint16_t port = 0;
    std::string fingerprint;
    std::string algorithm;
    std::string first_seen;
    bool operator==(const HostEntry&) const = default;
};

struct KnownHostsFile {
    std::uint32_t version = 1;
    std::vector<HostEntry> host;
    bool operator==(const KnownHostsFile&) const = default;
};

// The fixed comment every save writes first.
extern const std::string_view known_hosts_header;

std::expected<KnownHostsFile, std::string> parse_known_hosts(std::string_view text);
// Header, then the record.
std::string render_known_hosts(const KnownHostsFile& file);

class HostKeyStore {
public:
    // $CORVANE_KNOWN_HOSTS, else <config dir>/Corvane/known_hosts.toml.
    static std::expected<std::filesystem::path, SshError> default_path();

    // Reads the file on the blocking pool; a missing file is an empty store.
    static asio::awaitable<std::expected<std::shared_ptr<HostKeyStore>, SshError>> open(
        std::filesystem::path path);

    const std::filesystem::path& path() const noexcept { return m_path; }

    asio::awaitable<std::expected<std::optional<Fingerprint>, SshError>> lookup(std::string host,
                                                                                std::uint16_t port);
    // Refuses a host and port that is already pinned.
    asio::awaitable<std::expected<void, SshError>> insert(std::string host, std::uint16_t port,
                                                          Fingerprint fingerprint, std::string algorithm);
    // Overwrites the pin in place, or appends it.
    asio::awaitable<std::expected<void, SshError>> replace(std::string host, std::uint16_t port,
                                                           Fingerprint fingerprint, std::string algorithm);

    // Writes the file atomically. Blocking; callers hold the write lock.
    static std::expected<void, SshError> persist(const std::filesystem::path& path,
                                                 const KnownHostsFile& file);

    // A copy of the pins in memory.
    asio::awaitable<KnownHostsFile> snapshot();

private:
    HostKeyStore(std::filesystem::path path, KnownHostsFile file)
        : m_path(std::move(path)), m_file(std::move(file)) {}

    asio::awaitable<std::expected<void, SshError>> save(std::string host, std::uint16_t port,
                                                        Fingerprint fingerprint, std::string algorithm,
                                                        bool replace);

    std::filesystem::path m_path;
    rt::RwLock m_lock;
    KnownHostsFile m_file;
};

}  // namespace corvane::ssh
