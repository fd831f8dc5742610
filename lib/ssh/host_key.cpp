#include "ssh/host_key.hpp"

#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "rt/blocking.hpp"
#include "toml_edit/document.hpp"

namespace corvane::ssh {

namespace fs = std::filesystem;

const std::string_view known_hosts_header =
    "# Corvane known_hosts pinned fingerprints.\n"
    "#\n"
    "# Each entry was confirmed via the in-app host-key dialog. When a\n"
    "# device is legitimately re-keyed (re-image, RMA, firmware upgrade),\n"
    "# just reconnect — Corvane shows a changed-key warning with the\n"
    "# pinned and new fingerprints and replaces the pin only after you\n"
    "# explicitly confirm the change.\n"
    "#\n"
    "# DO NOT edit the fingerprint field in place. The integrity guarantee\n"
    "# of TOFU rests on this file being a record of explicit user\n"
    "# confirmation, not free-form configuration.\n"
    "\n";

namespace {

// The pin file is small; anything near this is not ours.
constexpr std::uint64_t known_hosts_limit = 16 * 1024 * 1024;

std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{:04X}", c);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string now_rfc3339() {
    try {
        const auto now =
            std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
        return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
    } catch (...) {
        return "1970-01-01T00:00:00Z";
    }
}

}  // namespace

Fingerprint Fingerprint::sha256(std::string_view key_blob) {
    Fingerprint f;
    SHA256(reinterpret_cast<const unsigned char*>(key_blob.data()), key_blob.size(), f.m_bytes.data());
    return f;
}

std::optional<Fingerprint> Fingerprint::parse(std::string_view text) {
    constexpr std::string_view label = "SHA256:";
    if (!text.starts_with(label)) return std::nullopt;
    auto bytes = core::base64_decode_unpadded(text.substr(label.size()));
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Fingerprint f;
    std::memcpy(f.m_bytes.data(), bytes->data(), 32);
    return f;
}

std::string Fingerprint::to_string() const {
    return "SHA256:" + core::base64_encode_unpadded(
                           std::string_view(reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()));
}

bool Fingerprint::operator==(const Fingerprint& other) const noexcept {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < m_bytes.size(); ++i)
        diff |= static_cast<std::uint8_t>(m_bytes[i] ^ other.m_bytes[i]);
    return diff == 0;
}

std::expected<KnownHostsFile, std::string> parse_known_hosts(std::string_view text) {
    auto document = toml_edit::Document::parse(text);
    if (!document) return std::unexpected(document.error().message());
    const toml_edit::Value root = document->root().to_value();
    const auto find = [](const toml_edit::Value::InlineTable& table, std::string_view key) {
        const toml_edit::Value* found = nullptr;
        for (const auto& e : table)
            if (e.key == key) found = &e.value;
        return found;
    };
    KnownHostsFile file;
    if (const auto* version = find(*root.as_inline_table(), "version")) {
        const auto v = version->as_integer();
        if (!v || *v < 0 || *v > 0xffffffffLL)
            return std::unexpected(std::string("'version' must be an unsigned 32-bit integer"));
        file.version = static_cast<std::uint32_t>(*v);
    }
    if (const auto* hosts = find(*root.as_inline_table(), "host")) {
        const auto* array = hosts->as_array();
        if (!array) return std::unexpected(std::string("'host' must be an array of tables"));
        for (std::size_t i = 0; i < array->size(); ++i) {
            const auto* t = (*array)[i].as_inline_table();
            if (!t) return std::unexpected(std::string("'host' must be an array of tables"));
            HostEntry e;
            auto text_key = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
                const auto* value = find(*t, key);
                if (!value)
                    return std::unexpected(fmt::format("host entry {}: missing key '{}'", i + 1, key));
                const auto* s = value->as_string();
                if (!s)
                    return std::unexpected(fmt::format("host entry {}: '{}' must be a string", i + 1, key));
                out = *s;
                return {};
            };
            if (auto r = text_key("host", e.host); !r) return std::unexpected(r.error());
            const auto* port = find(*t, "port");
            if (!port) return std::unexpected(fmt::format("host entry {}: missing key 'port'", i + 1));
            const auto p = port->as_integer();
            if (!p || *p < 0 || *p > 65535)
                return std::unexpected(
                    fmt::format("host entry {}: 'port' must be an integer from 0 to 65535", i + 1));
            e.port = static_cast<std::uint16_t>(*p);
            if (auto r = text_key("fingerprint", e.fingerprint); !r) return std::unexpected(r.error());
            if (auto r = text_key("algorithm", e.algorithm); !r) return std::unexpected(r.error());
            if (auto r = text_key("first_seen", e.first_seen); !r) return std::unexpected(r.error());
            file.host.push_back(std::move(e));
        }
    }
    return file;
}

std::string render_known_hosts(const KnownHostsFile& file) {
    std::string out(known_hosts_header);
    out += fmt::format("version = {}\n", file.version);
    for (const auto& e : file.host) {
        out += "\n[[host]]\n";
        out += "host = " + toml_string(e.host) + "\n";
        out += fmt::format("port = {}\n", e.port);
        out += "fingerprint = " + toml_string(e.fingerprint) + "\n";
        out += "algorithm = " + toml_string(e.algorithm) + "\n";
        out += "first_seen = " + toml_string(e.first_seen) + "\n";
    }
    return out;
}

std::expected<fs::path, SshError> HostKeyStore::default_path() {
    if (const char* env = std::getenv("CORVANE_KNOWN_HOSTS")) return fs::path(env);
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        config = fs::path(home) / ".config";
    else
        return std::unexpected(SshError::known_hosts_io(
            "known_hosts.toml", "platform has no config_dir; set $CORVANE_KNOWN_HOSTS"));
    return config / "Corvane" / "known_hosts.toml";
}

asio::awaitable<std::expected<std::shared_ptr<HostKeyStore>, SshError>> HostKeyStore::open(fs::path path) {
    auto read = [path] { return core::read_bounded(path, known_hosts_limit); };
    auto text = co_await rt::spawn_blocking(std::move(read));
    KnownHostsFile file;
    if (!text) {
        const auto& e = text.error();
        if (!(e.step == core::FileStep::open && e.errc == std::errc::no_such_file_or_directory)) {
            std::string why = e.step == core::FileStep::not_regular ? "not a regular file"
                              : e.step == core::FileStep::too_large
                                  ? fmt::format("larger than {} bytes", known_hosts_limit)
                                  : e.errc.message();
            co_return std::unexpected(SshError::known_hosts_io(path, "io: " + why));
        }
    } else {
        auto parsed = parse_known_hosts(*text);
        if (!parsed) co_return std::unexpected(SshError::known_hosts_io(path, "parse: " + parsed.error()));
        file = std::move(*parsed);
    }
    co_return std::shared_ptr<HostKeyStore>(new HostKeyStore(std::move(path), std::move(file)));
}

asio::awaitable<std::expected<std::optional<Fingerprint>, SshError>> HostKeyStore::lookup(
    std::string host, std::uint16_t port) {
    auto guard = co_await m_lock.read();
    for (const auto& e : m_file.host) {
        if (e.host != host || e.port != port) continue;
        auto f = Fingerprint::parse(e.fingerprint);
        if (!f)
            co_return std::unexpected(SshError::known_hosts_io(
                m_path, fmt::format("entry for {}:{} has unparseable fingerprint", host, port)));
        co_return std::optional<Fingerprint>(*f);
    }
    co_return std::optional<Fingerprint>();
}

asio::awaitable<std::expected<void, SshError>> HostKeyStore::insert(std::string host, std::uint16_t port,
                                                                    Fingerprint fingerprint,
                                                                    std::string algorithm) {
    return save(std::move(host), port, fingerprint, std::move(algorithm), false);
}

asio::awaitable<std::expected<void, SshError>> HostKeyStore::replace(std::string host, std::uint16_t port,
                                                                     Fingerprint fingerprint,
                                                                     std::string algorithm) {
    return save(std::move(host), port, fingerprint, std::move(algorithm), true);
}

asio::awaitable<std::expected<void, SshError>> HostKeyStore::save(std::string host, std::uint16_t port,
                                                                  Fingerprint fingerprint,
                                                                  std::string algorithm, bool replace) {
    auto guard = co_await m_lock.write();
    auto existing = std::ranges::find_if(
        m_file.host, [&](const HostEntry& e) { return e.host == host && e.port == port; });
    if (!replace && existing != m_file.host.end())
        co_return std::unexpected(SshError::known_hosts_duplicate(std::move(host), port));
    HostEntry entry{host, port, fingerprint.to_string(), std::move(algorithm), now_rfc3339()};
    KnownHostsFile before = m_file;
    if (existing != m_file.host.end()) {
        *existing = std::move(entry);
    } else {
        if (replace)
            CORVANE_LOG_WARN("ssh::host_key",
                             "replace: no known_hosts entry (removed mid-connect?); inserting",
                             field("host", host), field("port", port));
        m_file.host.push_back(std::move(entry));
    }
    m_file.version = 1;
    // The write runs on the blocking pool while this task keeps the write lock,
    // so saves never interleave.
    auto write = [path = m_path, file = m_file] { return persist(path, file); };
    auto written = co_await rt::spawn_blocking(std::move(write));
    // A pin that is not on disk is not trusted in memory either.
    if (!written) m_file = std::move(before);
    co_return written;
}

std::expected<void, SshError> HostKeyStore::persist(const fs::path& path, const KnownHostsFile& file) {
    if (!path.has_parent_path())
        return std::unexpected(SshError::known_hosts_io(path, "path has no parent directory"));
    const std::string bytes = render_known_hosts(file);
    auto written = core::replace_atomic(path, bytes);
    if (written) return {};
    const auto& e = written.error();
    const std::string why = e.errc.message();
    switch (e.step) {
        case core::FileStep::create_folder:
            return std::unexpected(SshError::known_hosts_io(e.path, "mkdir: " + why));
        case core::FileStep::create_temp:
            return std::unexpected(SshError::known_hosts_io(path, "tempfile: " + why));
        case core::FileStep::write:
            return std::unexpected(SshError::known_hosts_io(path, "write: " + why));
        case core::FileStep::sync:
            return std::unexpected(SshError::known_hosts_io(path, "fsync: " + why));
        default:
            return std::unexpected(SshError::known_hosts_io(path, "rename: " + why));
    }
}

asio::awaitable<KnownHostsFile> HostKeyStore::snapshot() {
    auto guard = co_await m_lock.read();
    co_return m_file;
}

}  // namespace corvane::ssh
