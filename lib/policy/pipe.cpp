/*
 * Small scanners over command text that split it at pipes and find redirects, open quotes and
 * chaining tokens. They keep no state between calls.
 */
#include "policy/pipe.hpp"

#include <array>

#include "core/utf8.hpp"

namespace corvane::policy {

// Quotes are not considered, so a bar inside them splits too. "a || b" gives "a", an empty stage
// and "b"; empty text gives one empty stage, so front() is always valid.
PipeStages split_pipe(std::string_view text) {
    std::vector<std::string_view> stages;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t bar = text.find('|', begin);
        if (bar == std::string_view::npos) break;
        stages.push_back(core::trim_unicode_space(text.substr(begin, bar - begin)));
        begin = bar + 1;
    }
    stages.push_back(core::trim_unicode_space(text.substr(begin)));
    PipeStages out;
    out.first = stages.front();
    out.rest.assign(stages.begin() + 1, stages.end());
    return out;
}

bool has_redirect(std::string_view text) {
    return text.find('>') != std::string_view::npos;
}

std::optional<char> unclosed_quote(std::string_view text) {
    bool single = false;
    bool dbl = false;
    for (const char c : text) {
        // Each kind is ignored while the other is open, so "it's" in double quotes is closed. A
        // backslash escapes nothing.
        if (c == '"' && !single) dbl = !dbl;
        if (c == '\'' && !dbl) single = !single;
    }
    if (single) return '\'';
    if (dbl) return '"';
    return std::nullopt;
}

std::optional<std::string_view> chaining_token(std::string_view text) {
    // Longer tokens first, so `||` is named rather than a pipe stage.
    static constexpr std::array<std::string_view, 9> tokens{"&&", "||", "$(", "${", "<(",
                                                            ">(", ";",  "&",  "`"};
    std::optional<std::size_t> first;
    std::string_view found;
    for (const std::string_view token : tokens) {
        const std::size_t at = text.find(token);
        if (at == std::string_view::npos) continue;
        // The earliest token wins. At equal positions the strict comparison keeps the one listed
        // first: `&&` over `&`.
        if (!first || at < *first) {
            first = at;
            found = token;
        }
    }
    if (!first) return std::nullopt;
    return found;
}

}  // namespace corvane::policy
