#include "policy/engine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "policy/characters.hpp"
#include "policy/loader.hpp"
#include "policy/pipe.hpp"
#include "policy/shell.hpp"

namespace corvane::policy {

namespace {

// The checks every command meets, whatever its vendor's policy: ill-formed
// UTF-8, a control character (C0, DEL or C1), a hidden or non-ASCII space
// character, or a length beyond the bound.
std::optional<Deny> text_check(std::string_view command) {
    if (auto bad = first_unsafe_character(command)) {
        const auto cp = static_cast<std::uint32_t>(bad->code_point);
        switch (bad->kind) {
            case UnsafeCharacter::Kind::invalid_utf8:
                return Deny{
                    fmt::format("invalid UTF-8 in command at byte {} — text commands only", bad->offset),
                    true};
            case UnsafeCharacter::Kind::control:
                return Deny{
                    fmt::format("control character U+{:04X} in command — single-line commands only", cp),
                    true};
            case UnsafeCharacter::Kind::hidden:
                return Deny{
                    fmt::format("non-ASCII space, format or separator character U+{:04X} in command — "
                                "the device would receive what the reader cannot see; type plain spaces",
                                cp),
                    true};
            case UnsafeCharacter::Kind::look_alike:
                return Deny{fmt::format("character U+{:04X} in command looks like ASCII punctuation it is "
                                        "not — type the plain ASCII character",
                                        cp),
                            true};
        }
    }
    // Well-formed from here: a character is a byte that does not continue one.
    const auto characters =
        static_cast<std::size_t>(std::count_if(command.begin(), command.end(), [](char b) {
            return (static_cast<unsigned char>(b) & 0xC0) != 0x80;
        }));
    if (characters > max_command_characters || command.size() > static_cast<std::size_t>(INT32_MAX))
        return Deny{
            fmt::format("command too long: {} characters, at most {}", characters, max_command_characters),
            true};
    return std::nullopt;
}

// The syntax no gated vendor lets through, whatever its rules say: chained
// or substituted commands and an unclosed quote, which would hide later text
// from every check.
std::optional<Deny> syntax_check(const VendorPolicy& policy, std::string_view command,
                                 std::string_view canonical) {
    if (auto token = chaining_token(canonical))
        return Deny{fmt::format("blocked: command chaining or substitution — matched {}", *token), false};
    if (auto quote = unclosed_quote(canonical))
        return Deny{fmt::format("blocked: unbalanced quote — matched unclosed {}", *quote), false};
    // `sh` is `show` on a network device but a shell on a host: a short form
    // followed by a flag is the shell's reading.
    const std::string bare = canonicalize(command, {});
    const std::size_t space = bare.find(' ');
    if (space != std::string::npos && bare.size() > space + 1 && bare[space + 1] == '-') {
        const std::string first = bare.substr(0, space);
        const auto alias = policy.aliases.find(first);
        if (alias != policy.aliases.end() && alias->second != first)
            return Deny{
                fmt::format("blocked: shell flag after a short form of {} — matched {} {}", alias->second,
                            first, bare.substr(space + 1, bare.find(' ', space + 1) - space - 1)),
                false};
    }
    return std::nullopt;
}

}  // namespace

std::string_view display_text(Precedence p) {
    return p == Precedence::block_wins ? "BlockWins" : "AllowWins";
}

std::optional<std::string_view> first_match(const std::vector<Pattern>& rules, std::string_view text) {
    for (const auto& rule : rules)
        if (rule.matches(text)) return std::string_view(rule.source());
    return std::nullopt;
}

Decision eval_policy(const VendorPolicy& policy, std::string_view command) {
    if (policy.warning) return AllowWithWarning{*policy.warning};

    const std::string canonical = canonicalize(command, policy.aliases, policy.pipe_aliases);
    if (canonical.empty()) return Deny{"default-deny: empty command", true};

    if (auto refused = syntax_check(policy, command, canonical)) return *refused;

    if (has_redirect(canonical))
        return Deny{"blocked: output redirection ('>' / '>>') writes to the device filesystem", false};

    // Every `|` cuts a piece here, the first one included, so a pipe verb in
    // the first stage meets the blocked list too.
    std::size_t begin = 0;
    for (;;) {
        const std::size_t bar = canonical.find('|', begin);
        const std::string_view piece = core::trim_unicode_space(std::string_view(canonical).substr(
            begin, bar == std::string::npos ? std::string::npos : bar - begin));
        if (auto rule = first_match(policy.pipe_blocked, piece))
            return Deny{fmt::format("pipe stage blocked (quote-agnostic): matched {}", *rule), false};
        if (bar == std::string::npos) break;
        begin = bar + 1;
    }

    const PipeStages stages = split_pipe(canonical);
    const auto blocked = first_match(policy.blocked, stages.first);
    const auto allowed = first_match(policy.allowed, stages.first);
    if (blocked && allowed) {
        if (policy.precedence == Precedence::block_wins)
            return Deny{fmt::format("blocked (block-wins): matched {}", *blocked), false};
    } else if (blocked) {
        return Deny{fmt::format("blocked: matched {}", *blocked), false};
    } else if (!allowed) {
        return Deny{"default-deny: no allowed match", true};
    }

    for (const std::string_view stage : stages.rest) {
        if (stage.empty()) return Deny{"default-deny: empty pipe stage", true};
        if (auto rule = first_match(policy.pipe_blocked, stage))
            return Deny{fmt::format("pipe stage blocked: matched {}", *rule), false};
        if (!first_match(policy.pipe_allowed, stage))
            return Deny{"pipe stage default-deny: no allowed match", true};
    }
    return Allow{};
}

bool reads_like_network_cli(const Vendor& vendor) {
    using Kind = Vendor::Kind;
    switch (vendor.kind()) {
        case Kind::junos:
        case Kind::cisco_ios:
        case Kind::cisco_ios_xe:
        case Kind::cisco_ios_xr:
        case Kind::nxos:
        case Kind::arista_eos:
        case Kind::pan_os:
            return true;
        default:
            return false;
    }
}

Decision PolicyEngine::evaluate(const Vendor& vendor, std::string_view command) const {
    if (auto refused = text_check(command)) return *refused;
    const auto it = m_entries.find(vendor);
    if (it == m_entries.end())
        return Deny{fmt::format("no policy registered for vendor {}", vendor.tag()), true};
    const VendorEntry& entry = it->second;
    Decision decision = judge(entry, command);
    // What the rules allow on a network CLI must stay harmless to a shell.
    if (std::holds_alternative<Allow>(decision) && reads_like_network_cli(vendor)) {
        const VendorPolicy& p = entry.effective;
        if (auto hazard = shell_hazard(canonicalize(command, p.aliases, p.pipe_aliases)))
            return Deny{std::move(*hazard), false};
    }
    return decision;
}

Decision PolicyEngine::judge(const VendorEntry& entry, std::string_view command) {
    if (entry.floor) {
        Decision floor = eval_policy(*entry.floor, command);
        if (const auto* deny = std::get_if<Deny>(&floor); deny && !deny->default_deny) return floor;
    }
    return eval_policy(entry.effective, command);
}

std::string PolicyEngine::sendable(const Vendor& vendor, std::string_view command) const {
    const VendorEntry* e = entry(vendor);
    if (!e || e->effective.warning) return std::string(command);
    return sendable_form(command, e->effective.aliases, e->effective.pipe_aliases);
}

std::optional<PolicySummary> PolicyEngine::summary(const Vendor& vendor) const {
    const VendorEntry* e = entry(vendor);
    if (!e) return std::nullopt;
    const VendorPolicy& p = e->effective;
    auto sources = [](const std::vector<Pattern>& rules) {
        std::vector<std::string> out;
        out.reserve(rules.size());
        for (const auto& r : rules) out.push_back(r.source());
        return out;
    };
    return PolicySummary{p.warning,
                         sources(p.allowed),
                         sources(p.blocked),
                         sources(p.pipe_allowed),
                         sources(p.pipe_blocked),
                         p.phrasebook,
                         p.precedence};
}

std::vector<Vendor> PolicyEngine::vendors() const {
    std::vector<Vendor> out;
    out.reserve(m_entries.size());
    for (const auto& [vendor, entry] : m_entries) out.push_back(vendor);
    return out;
}

const VendorEntry* PolicyEngine::entry(const Vendor& vendor) const {
    const auto it = m_entries.find(vendor);
    return it == m_entries.end() ? nullptr : &it->second;
}

void PolicyEngine::prune_phrasebooks_to_gate() {
    for (const Vendor& vendor : vendors()) {
        // Judging never reads phrasebooks, so pruning one vendor cannot change
        // another's result.
        std::vector<std::string> kept;
        for (const auto& line : m_entries.at(vendor).effective.phrasebook)
            if (is_allowed(evaluate(vendor, line))) kept.push_back(line);
        m_entries.at(vendor).effective.phrasebook = std::move(kept);
    }
}

PolicyEngine PolicyEngine::from_policies(std::vector<std::pair<Vendor, VendorPolicy>> policies) {
    PolicyEngine engine;
    for (auto& [vendor, policy] : policies)
        engine.m_entries.insert_or_assign(vendor, VendorEntry{std::nullopt, std::move(policy)});
    engine.prune_phrasebooks_to_gate();
    return engine;
}

std::expected<PolicyEngine, PolicyError> PolicyEngine::load_from_dir(const std::filesystem::path& dir) {
    auto pairs = load_dir(dir);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    return from_policies(std::move(*pairs));
}

namespace {

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// `base` (the shipped policy, or the shipped policy already merged with an
// earlier user file of the same vendor) extended by `user`.
VendorPolicy merge(const VendorPolicy& base, const VendorPolicy& user, Precedence shipped) {
    VendorPolicy merged;
    merged.aliases = user.aliases;
    for (const auto& [key, value] : base.aliases) merged.aliases.insert_or_assign(key, value);
    merged.pipe_aliases = user.pipe_aliases;
    for (const auto& [key, value] : base.pipe_aliases) merged.pipe_aliases.insert_or_assign(key, value);
    merged.allowed = base.allowed;
    append(merged.allowed, user.allowed);
    merged.blocked = base.blocked;
    append(merged.blocked, user.blocked);
    merged.pipe_allowed = base.pipe_allowed;
    append(merged.pipe_allowed, user.pipe_allowed);
    merged.pipe_blocked = base.pipe_blocked;
    append(merged.pipe_blocked, user.pipe_blocked);
    merged.phrasebook = base.phrasebook;
    append(merged.phrasebook, user.phrasebook);
    merged.precedence = shipped;
    return merged;
}

}  // namespace

std::expected<LayeredLoad, PolicyError> PolicyEngine::from_layers(const std::filesystem::path& shipped_dir,
                                                                  const std::filesystem::path& user_dir) {
    auto shipped_pairs = load_dir(shipped_dir);
    if (!shipped_pairs) return std::unexpected(std::move(shipped_pairs.error()));
    UserLoad user = load_user_dir(user_dir);

    LayeredLoad out;
    out.warnings = std::move(user.warnings);
    std::unordered_map<Vendor, VendorPolicy> shipped;
    for (auto& [vendor, policy] : *shipped_pairs) shipped.insert_or_assign(vendor, std::move(policy));

    auto& entries = out.engine.m_entries;
    for (auto& [vendor, policy] : user.policies) {
        const auto found = shipped.find(vendor);
        if (found == shipped.end()) {
            entries.insert_or_assign(vendor, VendorEntry{std::nullopt, std::move(policy)});
            continue;
        }
        const VendorPolicy& floor = found->second;
        const std::string tag(vendor.tag());
        if (floor.warning) {
            out.warnings.push_back(fmt::format(
                "user policy for '{}' ignored — the shipped vendor is unrestricted (no allow/block lists are "
                "evaluated; every command is gated by the per-command approval modal)",
                tag));
            entries.insert_or_assign(vendor, VendorEntry{std::nullopt, floor});
            continue;
        }
        if (policy.precedence != floor.precedence)
            out.warnings.push_back(fmt::format(
                "user policy for '{}' set precedence {}; ignored — a shipped vendor's precedence ({}) is not "
                "user-overridable (it would dissolve the floor)",
                tag, display_text(policy.precedence), display_text(floor.precedence)));
        if (policy.warning)
            out.warnings.push_back(
                fmt::format("user policy for '{}' set mode: unrestricted; ignored — a shipped vendor cannot "
                            "be downgraded to "
                            "unrestricted (it would dissolve the floor)",
                            tag));
        // A second user file of the same vendor (nxos and cisco_nxos) extends
        // the first merge, so the shipped floor stays under every user file.
        const auto existing = entries.find(vendor);
        const VendorPolicy& base =
            existing != entries.end() && existing->second.floor ? existing->second.effective : floor;
        VendorPolicy merged = merge(base, policy, floor.precedence);
        entries.insert_or_assign(vendor, VendorEntry{floor, std::move(merged)});
    }
    for (auto& [vendor, policy] : shipped)
        if (!entries.contains(vendor)) entries.emplace(vendor, VendorEntry{std::nullopt, std::move(policy)});

    out.engine.prune_phrasebooks_to_gate();
    return out;
}

}  // namespace corvane::policy
