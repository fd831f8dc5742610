// The OpenSSH client configuration reader: one connection per Host block with
// a concrete pattern. Only the given file is read (Include is counted, never
// followed) and defaults from wildcard blocks are not applied. A line is split
// into its keyword and arguments as ssh itself splits it: "=" or white space
// after the keyword, both kinds of quotes, backslash escapes, and a "#" that
// starts an argument ends the line.

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/import/import.hpp"

namespace corvane::core::import {

namespace {

struct Block {
    // The Host line's arguments as written after the keyword; its patterns are
    // read from it when the block ends, so that a line of millions of patterns
    // is never held as a list.
    std::string patterns;
    std::optional<std::string> hostname;
    std::optional<std::string> user;
    std::optional<std::string> proxy_jump;
    std::optional<std::string> identity_file;
    std::optional<std::uint16_t> port;
};

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
        const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The arguments of a line, one at a time, as ssh splits them: blanks separate
// them; "…" and '…' quote (also inside an argument: a"b c"d is one); a
// backslash escapes a quote, a backslash, or (outside quotes) a blank; a "#"
// at the start of an argument ends the line.
class Arguments {
public:
    explicit Arguments(std::string_view text) : m_text(text) {}

    // False at the end of the line, or when a quote is left open (ssh then
    // refuses the line; `broken` tells the two apart).
    bool next(std::string& out) {
        out.clear();
        const std::size_t n = m_text.size();
        while (m_pos < n && is_blank(m_text[m_pos])) ++m_pos;
        if (m_pos >= n || m_text[m_pos] == '#') return false;
        char quote = 0;
        for (; m_pos < n; ++m_pos) {
            const char c = m_text[m_pos];
            if (c == '\\' && m_pos + 1 < n) {
                const char e = m_text[m_pos + 1];
                if (e == '\'' || e == '"' || e == '\\' || (quote == 0 && e == ' ')) ++m_pos;
                out.push_back(m_text[m_pos]);
            } else if (quote == 0 && is_blank(c)) {
                break;
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else {
                out.push_back(c);
            }
        }
        if (quote != 0) {
            m_broken = true;
            return false;
        }
        return true;
    }

    bool broken() const { return m_broken; }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
    bool m_broken = false;
};

// The line's first argument; empty when it has none; none when its quotes do
// not close.
std::optional<std::string> first_argument(std::string_view value) {
    Arguments args(value);
    std::string out;
    if (args.next(out)) return out;
    if (args.broken()) return std::nullopt;
    return std::string();
}

// HostName's own tokens: %h is the name the host was asked for, %% a percent sign.
std::string expand_hostname(std::string_view value, std::string_view alias) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 1 < value.size() && (value[i + 1] == 'h' || value[i + 1] == '%')) {
            if (value[i + 1] == 'h')
                out += alias;
            else
                out.push_back('%');
            ++i;
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

bool is_concrete(std::string_view pattern) {
    return pattern.find_first_of("*?") == std::string_view::npos && !pattern.starts_with('!');
}

// A wildcard block's patterns are quoted back in its warning; a line longer
// than this is cut there.
constexpr std::size_t max_quoted_patterns = 200;

void push_block(const Block& block, ParsedImport& out, WarningList& warnings) {
    Arguments args(block.patterns);
    std::optional<std::string> first;
    std::string joined;
    bool any = false;
    for (std::string p; args.next(p);) {
        any = true;
        if (is_concrete(p)) {
            first = std::move(p);
            break;
        }
        if (joined.size() < max_quoted_patterns) {
            if (!joined.empty()) joined.push_back(' ');
            joined += p;
        } else if (!joined.ends_with("\u2026")) {
            joined += " \u2026";
        }
    }
    if (!first) {
        if (any)
            warnings.add([&joined] {
                return fmt::format("skipped wildcard-only `Host {}` (a defaults block, not a host)", joined);
            });
        return;
    }
    ImportedConnection c;
    c.name = *first;
    c.host = block.hostname ? expand_hostname(*block.hostname, *first) : *first;
    c.port = block.port.value_or(22);
    c.username = block.user;
    c.jump_host = block.proxy_jump;
    if (block.identity_file) c.key_path = expand_tilde(*block.identity_file);
    c.auth = block.identity_file ? AuthKind::public_key_file : AuthKind::agent;
    out.connections.push_back(std::move(c));
}

bool is_config_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

}  // namespace

ParsedImport parse_ssh_config(std::string_view text, std::size_t max_connections) {
    ParsedImport out;
    WarningList warnings;
    std::optional<Block> block;
    // After a Match line its lines belong to no Host block: they are skipped
    // until the next Host line.
    bool in_match = false;
    std::size_t includes = 0;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Line by line where the lines lie: a file of millions of short lines is
    // never held as a list.
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && is_config_space(line.back())) line.remove_suffix(1);
        while (!line.empty() && is_config_space(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;

        // The keyword runs to a blank, a quote or "="; then blanks, one "=" and
        // blanks again separate it from its arguments.
        std::size_t k = 0;
        while (k < line.size() && !is_config_space(line[k]) && line[k] != '"' && line[k] != '=') ++k;
        const std::string_view keyword = line.substr(0, k);
        std::string_view value = line.substr(k);
        bool equals = false;
        if (value.starts_with('=')) {
            equals = true;
            value.remove_prefix(1);
        }
        while (!value.empty() && is_config_space(value.front())) value.remove_prefix(1);
        if (!equals && value.starts_with('=')) {
            value.remove_prefix(1);
            while (!value.empty() && is_config_space(value.front())) value.remove_prefix(1);
        }
        if (keyword.empty()) continue;

        if (ascii_iequals(keyword, "include")) {
            ++includes;
            continue;
        }
        if (ascii_iequals(keyword, "host")) {
            if (block) push_block(*block, out, warnings);
            if (out.connections.size() > max_connections) break;
            block.emplace();
            block->patterns = std::string(value);
            in_match = false;
            continue;
        }
        if (ascii_iequals(keyword, "match")) {
            // A Match block's settings apply to other hosts, never to the Host above.
            if (block) push_block(*block, out, warnings);
            block.reset();
            in_match = true;
            continue;
        }
        if (!block || in_match) continue;
        const bool known = ascii_iequals(keyword, "user") || ascii_iequals(keyword, "hostname") ||
                           ascii_iequals(keyword, "proxyjump") || ascii_iequals(keyword, "identityfile") ||
                           ascii_iequals(keyword, "port");
        if (!known) continue;
        // A line whose quotes do not close is one ssh refuses: it sets nothing.
        auto arg = first_argument(value);
        if (!arg) continue;
        if (ascii_iequals(keyword, "user")) {
            block->user = std::move(*arg);
        } else if (ascii_iequals(keyword, "hostname")) {
            block->hostname = std::move(*arg);
        } else if (ascii_iequals(keyword, "proxyjump")) {
            if (!ascii_iequals(*arg, "none")) block->proxy_jump = std::move(*arg);
        } else if (ascii_iequals(keyword, "identityfile")) {
            if (!block->identity_file) block->identity_file = std::move(*arg);
        } else {
            block->port = read_port(*arg);
        }
    }
    if (block && out.connections.size() <= max_connections) push_block(*block, out, warnings);
    out.warnings = std::move(warnings).take();
    if (includes > 0)
        out.warnings.push_back(
            fmt::format("{} `Include` directive(s) not followed — only the chosen file was read", includes));
    return out;
}

}  // namespace corvane::core::import
