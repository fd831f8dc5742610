/*
 * Supplies the shared steps of a connection import: raw bytes become UTF-8 text, the text goes to
 * the reader for its format, and small helpers split lines, read numbers and build ids, groups and
 * paths. The connections can then be grouped by login, with identity_key making one string per
 * login and IdentityAnalysis counting connections under it and suggesting a backend. parse does no
 * decoding itself, so bytes that may not be UTF-8 go through decode_import_bytes first. Apart from
 * the environment that expand_tilde reads, results depend on the arguments alone.
 */
#include "core/import/import.hpp"

#include <fmt/format.h>
#include <array>
#include <cstdlib>
#include <unordered_map>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace corvane::core::import {

namespace {

// Indexed by the enumerator's value, here and in the two tables below, so an enumerator added or
// moved needs the same change in its table.
constexpr std::array<std::string_view, 5> source_tags{"ssh_config", "csv", "secure_crt", "mt_putty",
                                                      "moba_xterm"};
constexpr std::array<std::string_view, 4> auth_labels{"public_key_file", "agent", "password", "unknown"};
constexpr std::array<std::string_view, 3> backend_tags{"ssh_key", "ssh_agent", "keyring"};

// Windows-1252 bytes 0x80 to 0x9F; zero marks the five the code page leaves unassigned.
constexpr std::array<char16_t, 32> cp1252_high{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string_view source_tag(ImportSource source) noexcept {
    return source_tags[static_cast<std::size_t>(source)];
}

// The match is exact and case-sensitive; the index found is the enumerator, which makes this the
// inverse of source_tag.
std::optional<ImportSource> source_from_tag(std::string_view tag) noexcept {
    for (std::size_t i = 0; i < source_tags.size(); ++i)
        if (source_tags[i] == tag) return static_cast<ImportSource>(i);
    return std::nullopt;
}

std::string_view auth_label(AuthKind kind) noexcept {
    return auth_labels[static_cast<std::size_t>(kind)];
}

std::string_view backend_tag(SuggestedBackend backend) noexcept {
    return backend_tags[static_cast<std::size_t>(backend)];
}

// The detail is free text for csv, xml and nothing_found, but the limit in decimal digits for the
// other two kinds.
std::string ImportError::message() const {
    switch (m_kind) {
        case Kind::csv:
            return fmt::format("CSV parse error: {}", m_detail);
        case Kind::xml:
            return fmt::format("XML parse error: {}", m_detail);
        case Kind::nothing_found:
            break;
        case Kind::too_many:
            return fmt::format(
                "the file holds more than {} connections, more than the inventory can hold — split it and "
                "import it in parts",
                m_detail);
        case Kind::too_large:
            return fmt::format(
                "the file's connections take more than {} bytes, more than the inventory can hold — split it "
                "and "
                "import it in parts",
                m_detail);
    }
    return fmt::format("nothing importable found: {}", m_detail);
}

std::vector<std::string> WarningList::take() && {
    // This line comes on top of the cap: 1005 warnings give 1000 listed ones and a last entry that
    // counts 5.
    if (m_unlisted > 0) m_list.push_back(fmt::format("… and {} more warnings like these", m_unlisted));
    return std::move(m_list);
}

ImportResult parse(ImportSource source, std::string_view text) {
    switch (source) {
        case ImportSource::ssh_config:
            return parse_ssh_config(text);
        case ImportSource::csv:
            return parse_csv(text);
        case ImportSource::secure_crt:
            return parse_securecrt(text);
        case ImportSource::mt_putty:
            return parse_mtputty(text);
        case ImportSource::moba_xterm:
            break;
    }
    return parse_mobaxterm(text);
}

// One invalid byte changes the reading of the whole text: a valid "é" (C3 A9) elsewhere in it then
// comes out as the two characters "Ã©".
std::string decode_import_bytes(std::string_view bytes) {
    if (utf8_valid_up_to(bytes) == bytes.size()) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (const char ch : bytes) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and break both
        // the comparisons and the table index.
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else if (b < 0xA0) {
            const char16_t cp = cp1252_high[b - 0x80];
            append_utf8(out, cp == 0 ? char32_t{0xFFFD} : char32_t{cp});
        } else {
            // From 0xA0 up the code page agrees with Unicode, so the byte is the code point: 0xE9
            // is U+00E9.
            append_utf8(out, b);
        }
    }
    return out;
}

// For example, " core sw (1) " gives "core-sw-1": the leading space is dropped, " (" becomes one
// dash, and the dash made from ") " is trimmed. A dash in the input is kept as it is, so "a -b"
// gives "a--b".
std::string sanitize_token(std::string_view text) {
    std::string out;
    bool produced_dash = false;
    for (const char c : text) {
        // A non-ASCII character is several bytes, all of them outside the kept set,
        // so the run rule folds them into one "-" like any other character.
        if (is_token_char(c)) {
            out.push_back(c);
            produced_dash = false;
        } else if (!out.empty() && !produced_dash) {
            out.push_back('-');
            produced_dash = true;
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

std::string sanitize_id(std::string_view primary, std::string_view fallback) {
    if (auto t = sanitize_token(primary); !t.empty()) return t;
    if (auto t = sanitize_token(fallback); !t.empty()) return t;
    return "device";
}

// A form such as "~user/key" is left unchanged, as is every text when no home directory is known.
std::string expand_tilde(std::string_view text) {
    const bool tilde_form = text == "~" || text.starts_with("~/") || text.starts_with("~\\");
    if (!tilde_form) return std::string(text);
    const char* home = std::getenv("HOME");
    // USERPROFILE is read only when HOME is unset; a HOME that is set but empty leaves the text as
    // it was.
    if (!home) home = std::getenv("USERPROFILE");
    if (!home || *home == '\0') return std::string(text);
    if (text == "~") return home;
    return (std::filesystem::path(home) / std::filesystem::path(text.substr(2))).native();
}

std::string path_text(std::string_view path) {
    if (utf8_valid_up_to(path) == path.size()) return std::string(path);
    return utf8_lossy(path);
}

// The authentication kind is not part of the key, so a password login and an agent login of the
// same user share one identity. With neither username nor key path the key is "user:|".
std::string identity_key(const ImportedConnection& connection) {
    if (connection.credential) return "cred:" + *connection.credential;
    std::string key = "user:";
    if (connection.username) key += *connection.username;
    key += '|';
    if (connection.key_path) key += path_text(*connection.key_path);
    return key;
}

// A known key only raises the count; login, authentication kind and suggestion stay those of the
// first connection. The index holds positions, not pointers, because the vector moves its elements
// as it grows.
void IdentityAnalysis::add(const ImportedConnection& c, const std::string& key) {
    if (auto it = m_index.find(key); it != m_index.end()) {
        ++m_identities[it->second].count;
        return;
    }
    // Keyring is the starting suggestion and stays for password and unknown authentication.
    ImportIdentity id{key, c.username.value_or("(default user)"), 1, c.auth, SuggestedBackend::keyring, {}};
    if (c.auth == AuthKind::public_key_file && c.key_path) {
        id.suggested = SuggestedBackend::ssh_key;
        id.key_path = c.key_path;
    } else if (c.auth == AuthKind::public_key_file || c.auth == AuthKind::agent) {
        // A public key login without a key path has no file to point at, so it is treated like an
        // agent login.
        id.suggested = SuggestedBackend::ssh_agent;
    }
    // Taken before the push, the size is the position the new identity will have.
    m_index.emplace(key, m_identities.size());
    m_identities.push_back(std::move(id));
}

std::vector<ImportIdentity> analyze(const std::vector<ImportedConnection>& connections) {
    IdentityAnalysis analysis;
    for (const auto& c : connections) analysis.add(c, identity_key(c));
    return std::move(analysis).take();
}

// Leading zeros are accepted, a lone "+" is not: "+0022" gives 22, "+" gives nothing.
std::optional<std::uint32_t> read_number(std::string_view text, std::uint32_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after every digit keeps the value at most max * 10 + 9, far inside 64 bits
        // however long the text is. With a max of 65535, "65536" is refused at its last digit.
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Zero passes as a port; a caller that cannot use it has to check.
std::optional<std::uint16_t> read_port(std::string_view text) {
    auto n = read_number(text, 65535);
    if (!n) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

std::string_view trim(std::string_view text) noexcept {
    return trim_unicode_space(text);
}

// The lines are views into the caller's text, which must outlive them.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::string_view> lines;
    // The bound includes the end, so text ending in LF yields a last empty line ("a\n" gives "a"
    // and ""), and empty text yields one empty line.
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(trim(line));
    }
    return lines;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) ++i;
        // After trailing white space the run is empty and is not added.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Without this, a folder named "A/B" would read as two levels once group_of joins the segments; it
// becomes "A-B".
std::string folder_segment(std::string text) {
    for (auto& c : text)
        if (c == '/') c = '-';
    return text;
}

// Segments are joined as given, so callers replace slashes in them beforehand. An empty segment at
// the start adds no slash, while one in the middle leaves two: "a", "", "b" gives "a//b".
std::optional<std::string> group_of(const std::vector<std::string>& folders) {
    if (folders.empty()) return std::nullopt;
    std::string group;
    for (const auto& segment : folders) {
        if (!group.empty()) group.push_back('/');
        group += segment;
    }
    return group;
}

}  // namespace corvane::core::import
