#pragma once

// The catalogue's expressions are written in the Perl-like dialect with \s, \S,
// \d and \b meaning their Unicode classes. RE2 reads those escapes as ASCII, so a
// non-breaking space between a keyword and its value would hide the secret;
// each expression is rewritten into explicit Unicode classes before it is
// compiled.

#include <string>
#include <string_view>

namespace corvane::redact {

struct TranslatedExpression {
    std::string text;  // what RE2 compiles
    // The source began with "(\b)": group 1 now takes the one non-word character
    // before the secret (or nothing at the start of the text).
    bool boundary_start = false;
    // The source ended with "\b": the character after the match must not be a
    // word character, which the pass checks (RE2 has no look-ahead).
    bool boundary_end = false;
};

// Rewrites \s, \S, \d and \h (white space within a line) into Unicode classes and the leading "(\b)" and the
// trailing "\b" as described above. Any other \b, or \S inside a bracket, is a
// defect of the fixed expressions and stops the program.
TranslatedExpression translate_expression(std::string_view source);

// One Unicode word character (letters, marks, decimal digits, connector
// punctuation, the joiners), as RE2 text.
inline constexpr std::string_view kWordClass = R"([\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}])";

}  // namespace corvane::redact
