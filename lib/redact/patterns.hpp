#pragma once

// The standard list of named secret expressions, in their order of application.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace corvane::redact {

// One named expression. Group 1 is kept before the marker, group 2 is the
// secret, group 3 (url-password only) is kept after it; characters of a match
// outside the three groups are dropped.
struct Pattern {
    // Lower-case words joined by hyphens; static text, the name the marker shows.
    std::string_view name;
    // The expression as the catalogue writes it (\s, \d and \b in their Unicode meaning).
    std::string source;
    std::shared_ptr<const re2::RE2> regex;
    // Group 1 is the one character before a word-boundary secret (see expression.hpp).
    bool boundary_start = false;
    // The secret must be followed by a non-word character or the end of the text.
    bool boundary_end = false;
    // Values that are the line's own keywords, never its secret: a match whose
    // secret is one of them is no match.
    std::span<const std::string_view> keyword_values;
    // Tried right after each match: further secrets on the same line that the
    // expression cannot reach in the same scan (a username line with a second
    // "secret" or "password"). Null for most patterns.
    std::shared_ptr<const re2::RE2> continuation;
    // The blob rows are one character class with a length floor; the pass
    // scans for their runs by hand, which is several times faster than the
    // engine's byte-at-a-time search over a whole scrollback. Zero for the rest.
    // The secret is a value right after the keyword, with at most a type word
    // before it (the rows built on the value fragment, and type 7). Replacing
    // it joins no words that were apart before.
    bool value_after_keyword = false;
    // A word that every match holds, as the expression spells it, and where the
    // match stands to it: the pass looks for the word (a fast search for
    // plain bytes) before it asks the engine, which for these rows has no
    // literal prefix to look for and would step through the whole text. Empty
    // for the rest.
    std::string keyword;
    enum class Reach : unsigned char {
        // "(?m)^" and blanks before the keyword (line breaks too when
        // `keyword_after_lines`): the match begins at a line start among them.
        line_start,
        // The match lies within the keyword's line, and may begin with the
        // line break before it.
        within_line,
    };
    Reach reach = Reach::line_start;
    bool keyword_after_lines = false;
    // The expression is in lower case and searches the text's lower-cased copy:
    // its keywords match in any ASCII case. False for the token and blob rows.
    bool any_case = false;
    std::size_t blob_min = 0;
    bool blob_hex = false;  // hexadecimal digits; otherwise base64 with up to two '='
};

namespace patterns {

// The 138 standard patterns in order of application. A pattern that does not
// compile is a defect of the build and stops the program.
std::vector<Pattern> standard();

// Every name a marker can carry: the 71 pattern names in order of first use, then "pem-block".
std::span<const std::string_view> names();

}  // namespace patterns

}  // namespace corvane::redact
