/*
 * Compiles rule patterns with RE2 after rewriting their escapes for white space and digits into
 * Unicode classes. Pattern::compile passes the source through unicode_classes and keeps both the
 * original text and the compiled expression, which matches then searches.
 */
#include "policy/pattern.hpp"

#include <re2/re2.h>

namespace corvane::policy {

namespace {

// White_Space, and its complement, as bracket-class ranges.
constexpr std::string_view kSpace =
    R"(\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// Written out because a negated class cannot be nested in brackets, as [\S,] would need. It must
// stay the exact complement of kSpace: a range changed in one has to change in the other.
constexpr std::string_view kNotSpace =
    R"(\x{0}-\x{8}\x{E}-\x{1F}\x{21}-\x{84}\x{86}-\x{9F}\x{A1}-\x{167F}\x{1681}-\x{1FFF}\x{200B}-\x{2027})"
    R"(\x{202A}-\x{202E}\x{2030}-\x{205E}\x{2060}-\x{2FFF}\x{3001}-\x{10FFFF})";

}  // namespace

// A single pass that tracks whether it is inside brackets, since \s needs brackets of its own only
// outside them: \s becomes [...] while [\s,] becomes [...,]. \p{Nd} is valid in both places.
std::string unicode_classes(std::string_view p) {
    std::string out;
    out.reserve(p.size());
    bool in_class = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            const char n = p[i + 1];
            if (n == 'Q') {
                // Literal text up to \E: copied as it is.
                const std::size_t end = p.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
                out.append(p.substr(i, stop - i));
                // One before the end of the copied part, because the loop's own ++i follows.
                i = stop - 1;
                continue;
            }
            // The backslash and its letter are consumed together, so \[ and \] do not open or
            // close a class, and in \\s the s stays a plain letter.
            ++i;
            switch (n) {
                case 's':
                    out += in_class ? std::string(kSpace) : "[" + std::string(kSpace) + "]";
                    break;
                case 'S':
                    out += in_class ? std::string(kNotSpace) : "[" + std::string(kNotSpace) + "]";
                    break;
                case 'd':
                    out += "\\p{Nd}";
                    break;
                case 'D':
                    out += "\\P{Nd}";
                    break;
                default:
                    out += c;
                    out += n;
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            // A `]` right after `[` or `[^` is a literal member.
            if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
            if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
            continue;
        }
        // Copied whole, or the `]` of [:alpha:] would end the outer class too early and a
        // following \s would get brackets of its own.
        if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
            // A POSIX class such as [:alpha:] inside a bracket class.
            const std::size_t end = p.find(":]", i + 2);
            if (end != std::string_view::npos) {
                out.append(p.substr(i, end + 2 - i));
                i = end + 1;
                continue;
            }
        }
        if (in_class && c == ']') in_class = false;
        out += c;
    }
    return out;
}

std::expected<Pattern, std::string> Pattern::compile(std::string_view source) {
    RE2::Options options;
    // The error goes back to the caller, so RE2 need not write it to the log as well.
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(unicode_classes(source), options);
    if (!re->ok()) return std::unexpected(re->error());
    Pattern p;
    p.m_source = std::string(source);
    p.m_re = std::move(re);
    return p;
}

// Needs the expression that compile sets. A rule without ^ matches anywhere: `show` also finds "no
// show".
bool Pattern::matches(std::string_view text) const {
    return RE2::PartialMatch(text, *m_re);
}

}  // namespace corvane::policy
