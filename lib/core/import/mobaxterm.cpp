// The MobaXterm bookmarks reader: INI lines in [Bookmarks] and
// [Bookmarks_N] sections, each bookmark's settings packed into "%"-separated
// fields with a few characters replaced by placeholders.

#include <fmt/format.h>
#include <array>

#include "core/import/import.hpp"

namespace corvane::core::import {

namespace {

// Continues after the inserted text, so a replacement is not scanned again. `from` must not be
// empty: an empty pattern matches at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// Works on one piece after it has been cut out of the line. Decoding earlier would turn
// "__PERCENT__" into a "%" that split() then takes for a field separator. Every placeholder
// contains an underscore, so text without one is returned at once.
std::string unescape(std::string_view text) {
    std::string out(text);
    if (out.find('_') == std::string::npos) return out;
    replace_all(out, "__PIPE__", "|");
    replace_all(out, "__PERCENT__", "%");
    replace_all(out, "__PTVIRG__", ";");
    replace_all(out, "__DBLQUO__", "\"");
    replace_all(out, "__DIEZE__", "#");
    replace_all(out, "_CurrentDrive_", "C");
    return out;
}

// Supplies wording for the skip warning only; the caller has already let "0" through as SSH. A
// code outside the table is shown as it stands, so "8" becomes "session type 8".
std::string type_label(std::string_view type) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> labels{{
        {"1", "telnet"},
        {"2", "rsh"},
        {"3", "xdmcp"},
        {"4", "RDP"},
        {"5", "VNC"},
        {"6", "FTP"},
        {"7", "SFTP"},
        {"9", "browser"},
        {"10", "mosh"},
        {"14", "WSL"},
    }};
    for (const auto& [t, label] : labels)
        if (t == type) return std::string(label);
    return fmt::format("session type {}", type);
}

// Empty pieces are kept so that field positions hold: "a%%b" gives "a", "" and "b". There is at
// least one piece even for empty text, which is why the caller may read fields[0] unchecked. The
// views point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = text.find(sep);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

// Reads line by line with two pieces of carried state: whether the current section holds
// bookmarks, and the folder its SubRep line named. Entries that cannot be used become warnings and
// do not stop the import.
ImportResult parse_mobaxterm(std::string_view text) {
    ParsedImport out;
    bool in_bookmarks = false;
    bool seen_bookmarks = false;
    std::optional<std::string> folder;

    for (const auto line : trimmed_lines(text)) {
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;

        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            // A folder belongs to its own section; without this reset, a section lacking a SubRep
            // line would inherit the previous one's group.
            folder.reset();
            in_bookmarks = line == "[Bookmarks]" || line.starts_with("[Bookmarks_");
            seen_bookmarks = seen_bookmarks || in_bookmarks;
            continue;
        }
        if (!in_bookmarks) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = trim(line.substr(0, eq));
        const auto value = trim(line.substr(eq + 1));

        if (key == "SubRep") {
            // An empty SubRep puts the following bookmarks at the top level, with no group at all
            // rather than an empty one.
            if (value.empty()) {
                folder.reset();
                continue;
            }
            std::string joined;
            bool first = true;
            for (const auto part : split(value, '\\')) {
                if (!first) joined.push_back('/');
                joined += folder_segment(unescape(part));
                first = false;
            }
            folder = std::move(joined);
            continue;
        }
        if (key == "ImgNum") continue;
        // Other settings can share the section; only a value that begins with "#" is read as a
        // bookmark.
        if (value.empty() || value.front() != '#') continue;

        const std::string name = unescape(key);
        const auto fields = split(value, '%');
        // The type is what follows the last "#" of the first field, so "#5#0" gives "0". The check
        // above guarantees that there is a "#" to find.
        const auto type = fields[0].substr(fields[0].rfind('#') + 1);
        if (type != "0") {
            out.warnings.push_back(fmt::format("skipped non-SSH session '{}' ({})", name, type_label(type)));
            continue;
        }
        // A position past the end reads as empty, so a bookmark with fewer fields is still usable
        // as long as it has a host.
        auto field = [&fields](std::size_t i) -> std::string {
            return i < fields.size() ? unescape(trim(fields[i])) : std::string();
        };
        std::string host = field(1);
        if (host.empty()) {
            out.warnings.push_back(fmt::format("skipped '{}': no host", name));
            continue;
        }
        ImportedConnection c;
        c.name = name;
        c.host = std::move(host);
        c.port = read_port(field(2)).value_or(22);
        if (auto user = field(3); !user.empty()) c.username = std::move(user);
        // The field counts as a key file only if it holds a slash or backslash; a bare word is
        // ignored and leaves the authentication unknown.
        if (auto key_file = field(14);
            !key_file.empty() && key_file.find_first_of("\\/") != std::string::npos)
            c.key_path = std::move(key_file);
        c.auth = c.key_path ? AuthKind::public_key_file : AuthKind::unknown;
        c.group = folder;
        out.connections.push_back(std::move(c));
    }
    // Tested last, so that a file whose bookmark sections are empty or hold only skipped sessions
    // succeeds with no connections, and only a file without such a section is an error.
    if (!seen_bookmarks)
        return std::unexpected(ImportError::nothing_found(
            "no [Bookmarks] section found (not a MobaXterm.ini / .mxtsessions file?)"));
    return out;
}

}  // namespace corvane::core::import
