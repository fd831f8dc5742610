#include "redact/expression.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvane::redact {

namespace {

// Unicode White_Space, as the inside of a bracket expression.
constexpr std::string_view kSpaceMembers =
    R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// White space that does not end a line (Perl's \h, in its Unicode meaning).
constexpr std::string_view kBlankMembers = R"(\t \x{A0}\x{1680}\x{2000}-\x{200A}\x{202F}\x{205F}\x{3000})";
constexpr std::string_view kDigit = R"(\p{Nd})";
constexpr std::string_view kNonWordMembers = R"(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D})";

[[noreturn]] void defect(std::string_view source) {
    std::fprintf(stderr, "static redaction pattern must compile: %.*s\n", static_cast<int>(source.size()),
                 source.data());
    std::abort();
}

// A class's members inside the bracket being written, or as a bracket of their own.
void append_class(std::string& out, std::string_view members, bool in_bracket) {
    if (!in_bracket) out += '[';
    out += members;
    if (!in_bracket) out += ']';
}

}  // namespace

TranslatedExpression translate_expression(std::string_view source) {
    TranslatedExpression out;
    std::string_view rest = source;
    constexpr std::string_view kLeading = R"((\b))";
    if (rest.starts_with(kLeading)) {
        out.boundary_start = true;
        out.text += "(^|[^";
        out.text += kNonWordMembers;
        out.text += "])";
        rest.remove_prefix(kLeading.size());
    }
    if (rest.ends_with(R"(\b)") && !rest.ends_with(R"(\\b)")) {
        out.boundary_end = true;
        rest.remove_suffix(2);
    }

    bool in_bracket = false;
    bool bracket_empty = false;  // nothing but the opening '[' or '[^' seen yet
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '\\' && i + 1 < rest.size()) {
            const char e = rest[++i];
            bracket_empty = false;
            switch (e) {
                case 's':
                    append_class(out.text, kSpaceMembers, in_bracket);
                    break;
                case 'S':
                    if (in_bracket) defect(source);
                    out.text += "[^";
                    out.text += kSpaceMembers;
                    out.text += ']';
                    break;
                case 'd':
                    out.text += kDigit;
                    break;
                case 'h':
                    append_class(out.text, kBlankMembers, in_bracket);
                    break;
                case 'b':
                    defect(source);
                default:
                    out.text += '\\';
                    out.text += e;
            }
            continue;
        }
        if (in_bracket) {
            // A ']' right after '[' or '[^' is a member, not the end.
            if (c == ']' && !bracket_empty) in_bracket = false;
            if (!(c == '^' && bracket_empty && out.text.ends_with('['))) bracket_empty = false;
        } else if (c == '[') {
            in_bracket = true;
            bracket_empty = true;
        }
        out.text += c;
    }
    return out;
}

}  // namespace corvane::redact
