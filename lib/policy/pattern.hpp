#pragma once

// One compiled rule and the text it was written as. Copies share the compiled
// expression, which RE2 lets many threads search at once.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace corvane::policy {

class Pattern {
public:
    // Compiles `source` after giving \s, \S, \d and \D their Unicode meaning.
    // The error is the engine's text.
    static std::expected<Pattern, std::string> compile(std::string_view source);

    const std::string& source() const { return m_source; }
    // An unanchored search for any match.
    bool matches(std::string_view text) const;

private:
    std::string m_source;
    std::shared_ptr<const re2::RE2> m_re;
};

// The pattern with \s, \S, \d and \D (outside and inside bracket classes)
// spelled out as Unicode classes: RE2 gives them ASCII meaning only.
std::string unicode_classes(std::string_view pattern);

}  // namespace corvane::policy
