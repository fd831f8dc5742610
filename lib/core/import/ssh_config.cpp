// The OpenSSH client configuration reader: one connection per Host block with
// a concrete pattern. Only the given file is read (Include is counted, never
// followed) and defaults from wildcard blocks are not applied.

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/import/import.hpp"

namespace corvane::core::import {

namespace {

struct Block {
    std::vector<std::string> patterns;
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

// As ssh reads a value: one pair of surrounding double quotes is not part of it.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return std::string(value);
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

void push_block(const Block& block, ParsedImport& out) {
    const std::string* first = nullptr;
    for (const auto& p : block.patterns) {
        if (is_concrete(p)) {
            first = &p;
            break;
        }
    }
    if (!first) {
        if (block.patterns.empty()) return;
        std::string joined;
        for (const auto& p : block.patterns) {
            if (!joined.empty()) joined.push_back(' ');
            joined += p;
        }
        out.warnings.push_back(
            fmt::format("skipped wildcard-only `Host {}` (a defaults block, not a host)", joined));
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

}  // namespace

ParsedImport parse_ssh_config(std::string_view text) {
    ParsedImport out;
    std::optional<Block> block;
    // After a Match line its lines belong to no Host block: they are skipped
    // until the next Host line.
    bool in_match = false;
    std::size_t includes = 0;
    for (const auto line : trimmed_lines(text)) {
        if (line.empty() || line.front() == '#') continue;

        std::string_view keyword;
        std::string_view value;
        const std::size_t eq = line.find('=');
        std::size_t ws = 0;
        while (ws < line.size() && !is_ascii_space(line[ws])) ++ws;
        if (eq != std::string_view::npos && eq < ws) {
            keyword = trim(line.substr(0, eq));
            value = trim(line.substr(eq + 1));
        } else {
            keyword = line.substr(0, ws);
            value = ws < line.size() ? trim(line.substr(ws + 1)) : std::string_view{};
            // "HostName = x": ssh takes one "=" after the keyword's white space.
            if (value.starts_with('=')) value = trim(value.substr(1));
        }

        if (ascii_iequals(keyword, "include")) {
            ++includes;
            continue;
        }
        if (ascii_iequals(keyword, "host")) {
            if (block) push_block(*block, out);
            block.emplace();
            for (const auto p : split_whitespace(value)) block->patterns.emplace_back(p);
            in_match = false;
            continue;
        }
        if (ascii_iequals(keyword, "match")) {
            // A Match block's settings apply to other hosts, never to the Host above.
            if (block) push_block(*block, out);
            block.reset();
            in_match = true;
            continue;
        }
        if (!block || in_match) continue;
        if (ascii_iequals(keyword, "user")) {
            block->user = unquote(value);
        } else if (ascii_iequals(keyword, "hostname")) {
            block->hostname = unquote(value);
        } else if (ascii_iequals(keyword, "proxyjump")) {
            auto v = unquote(value);
            if (!ascii_iequals(v, "none")) block->proxy_jump = std::move(v);
        } else if (ascii_iequals(keyword, "identityfile")) {
            if (!block->identity_file) block->identity_file = unquote(value);
        } else if (ascii_iequals(keyword, "port")) {
            block->port = read_port(unquote(value));
        }
    }
    if (block) push_block(*block, out);
    if (includes > 0)
        out.warnings.push_back(
            fmt::format("{} `Include` directive(s) not followed — only the chosen file was read", includes));
    return out;
}

}  // namespace corvane::core::import
