/*
 * Gives the words shown for session kinds and reads the number out of an alias, by which the
 * system prompt orders its sessions.
 */
#include "agent/scrollback.hpp"

#include <charconv>

namespace corvane::agent {

std::string_view display_text(SessionKind kind) {
    switch (kind) {
        case SessionKind::ssh:
            return "ssh";
        case SessionKind::console:
            return "console";
        case SessionKind::api:
            return "api";
    }
    return "ssh";
}

std::optional<std::uint32_t> SessionMeta::alias_ordinal() const {
    if (!alias || !alias->starts_with('s')) return std::nullopt;
    std::string_view rest = std::string_view(*alias).substr(1);
    // Only one "+" is dropped: "s+7" gives 7, "s++7" fails the digit test.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    for (char c : rest)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Digits beyond 32 bits end here: "s4294967296" gives nullopt.
    if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
    return value;
}

}  // namespace corvane::agent
