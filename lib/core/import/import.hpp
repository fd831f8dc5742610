#pragma once

// Connection import: the formats, the record every reader produces, the byte
// decoding, the id and path helpers and the credential analysis. Everything
// here is pure: text in, records out, no files, no shared state.
//
// No reader reads a stored password: at most it notes that one exists, as the
// authentication hint.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::core::import {

// Wire tags, in this order: ssh_config, csv, secure_crt, mt_putty, moba_xterm.
enum class ImportSource : std::uint8_t { ssh_config, csv, secure_crt, mt_putty, moba_xterm };
std::string_view source_tag(ImportSource source) noexcept;
std::optional<ImportSource> source_from_tag(std::string_view tag) noexcept;

enum class AuthKind : std::uint8_t { public_key_file, agent, password, unknown };
std::string_view auth_label(AuthKind kind) noexcept;

struct ImportedConnection {
    std::string name;
    std::string host;
    std::optional<std::string> username;
    std::optional<std::string> group;
    std::optional<std::string> jump_host;
    // The key file's path as the file gives it (a leading "~" expanded where
    // the reader says so): bytes, not a split path, as a large table holds many.
    std::optional<std::string> key_path;
    std::optional<std::string> vendor;
    std::optional<std::string> credential;
    std::uint16_t port = 22;
    AuthKind auth = AuthKind::unknown;

    bool operator==(const ImportedConnection&) const = default;
};

// The warnings of one reading. Past the first max_listed_warnings they are
// counted, not kept: a hostile file could otherwise bring one per few bytes.
inline constexpr std::size_t max_listed_warnings = 1000;
class WarningList {
public:
    // `make` gives the warning's text; it is called only while the list has room.
    template <class Make>
    void add(Make&& make) {
        if (m_list.size() < max_listed_warnings)
            m_list.push_back(make());
        else
            ++m_unlisted;
    }
    // The list, closed by one line that counts the warnings left out.
    std::vector<std::string> take() &&;

private:
    std::vector<std::string> m_list;
    std::size_t m_unlisted = 0;
};

struct ParsedImport {
    std::vector<ImportedConnection> connections;
    std::vector<std::string> warnings;
};

class ImportError {
public:
    enum class Kind : std::uint8_t { csv, xml, nothing_found, too_many, too_large };

    static ImportError csv(std::string detail) { return {Kind::csv, std::move(detail)}; }
    // More connections than `limit`, the most a preview holds.
    static ImportError too_many(std::size_t limit) { return {Kind::too_many, std::to_string(limit)}; }
    // Connections whose texts take more than `limit` bytes, the most the
    // inventory file holds.
    static ImportError too_large(std::uint64_t limit) { return {Kind::too_large, std::to_string(limit)}; }
    static ImportError xml(std::string detail) { return {Kind::xml, std::move(detail)}; }
    static ImportError nothing_found(std::string detail) { return {Kind::nothing_found, std::move(detail)}; }

    Kind kind() const noexcept { return m_kind; }
    const std::string& detail() const noexcept { return m_detail; }
    std::string message() const;

private:
    ImportError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind m_kind;
    std::string m_detail;
};

using ImportResult = std::expected<ParsedImport, ImportError>;

enum class SuggestedBackend : std::uint8_t { ssh_key, ssh_agent, keyring };
std::string_view backend_tag(SuggestedBackend backend) noexcept;

struct ImportIdentity {
    std::string key;
    std::string login;
    std::size_t count = 0;
    AuthKind auth = AuthKind::unknown;
    SuggestedBackend suggested = SuggestedBackend::keyring;
    // Only for ssh_key.
    std::optional<std::string> key_path;

    bool operator==(const ImportIdentity&) const = default;
};

// The reader for `source`; only the OpenSSH reader never fails.
ImportResult parse(ImportSource source, std::string_view text);

// Stops once it holds more than `max_connections`.
ParsedImport parse_ssh_config(std::string_view text, std::size_t max_connections);
inline ParsedImport parse_ssh_config(std::string_view text) {
    return parse_ssh_config(text, static_cast<std::size_t>(-1));
}
ImportResult parse_csv(std::string_view text);
// The CSV reader handing over each connection as it is read, so that a large
// table is never held twice; the warnings are the reply. A sink answering
// false stops the reading there.
using ConnectionSink = std::function<bool(ImportedConnection&&)>;
std::expected<std::vector<std::string>, ImportError> read_csv(std::string_view text,
                                                              const ConnectionSink& sink);
// How many records to make room for up front: one per line, but at most one
// per 16 bytes, so that a file of blank or very short lines reserves no
// gigabytes (a list still grows past the estimate when it must).
std::size_t record_estimate(std::string_view text) noexcept;
ImportResult parse_securecrt(std::string_view text);
ImportResult parse_mtputty(std::string_view text);
ImportResult parse_mobaxterm(std::string_view text);

// Valid UTF-8 is the text unchanged (a byte-order mark included); anything
// else is decoded whole as Windows-1252, its five unassigned bytes as U+FFFD.
std::string decode_import_bytes(std::string_view bytes);

// Keeps ASCII letters, digits, "_" and "-"; every run of other characters
// becomes one "-" (none at the start); trailing "-" removed.
std::string sanitize_token(std::string_view text);
// The primary's token, else the fallback's, else "device".
std::string sanitize_id(std::string_view primary, std::string_view fallback);

// "~", "~/…" and "~\…" against HOME (else USERPROFILE), joined as paths join;
// anything else unchanged.
std::string expand_tilde(std::string_view text);

// "cred:{}" with a shared credential, else "user:{}|{}" (username, key path).
std::string identity_key(const ImportedConnection& connection);
// One identity per key, in first-seen order; the first connection decides.
std::vector<ImportIdentity> analyze(const std::vector<ImportedConnection>& connections);

// The same analysis one connection at a time, `key` being its identity_key.
class IdentityAnalysis {
public:
    void add(const ImportedConnection& connection, const std::string& key);
    std::vector<ImportIdentity> take() && { return std::move(m_identities); }

private:
    std::vector<ImportIdentity> m_identities;
    std::unordered_map<std::string, std::size_t> m_index;
};

// The port-text rule: an optional "+" and ASCII digits, at most `max`.
std::optional<std::uint32_t> read_number(std::string_view text, std::uint32_t max);
std::optional<std::uint16_t> read_port(std::string_view text);

// Leading and trailing Unicode white space removed.
std::string_view trim(std::string_view text) noexcept;

// The lines of a text file as the line-based readers take them: split at LF,
// a final CR removed, trimmed; a leading byte-order mark is no part of the
// first line.
std::vector<std::string_view> trimmed_lines(std::string_view text);
// The runs of text between ASCII white space.
std::vector<std::string_view> split_whitespace(std::string_view text);
// A folder name as a group segment ("/" becomes "-"), and a folder path as a
// group (segments joined by "/"; none at the top level).
std::string folder_segment(std::string text);
std::optional<std::string> group_of(const std::vector<std::string>& folders);
// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(std::string_view path);

}  // namespace corvane::core::import
