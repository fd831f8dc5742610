#pragma once

// The PEM block expressions; their matches take the name "pem-block" and nothing
// of them survives.

#include <string_view>

namespace corvane::redact::pem {

// A BEGIN boundary with any label of capitals, digits and blanks, then the
// shortest run up to an END boundary (the labels need not agree).
inline constexpr std::string_view kBlock = R"((?s)-----BEGIN [A-Z0-9 ]+-----.*?-----END [A-Z0-9 ]+-----)";

// A BEGIN boundary that no END follows (a key cut off by a scrollback limit or an
// output cap) with its headers, blank lines and base64 lines: without it the
// short last line of the body would stand in the clear, since only full-length
// lines are long enough for the base64 row. It runs after kBlock has taken every
// complete block, so it only ever meets BEGIN lines without an END after them.
inline constexpr std::string_view kTruncated =
    R"((?m)-----BEGIN [A-Z0-9 ]+-----[ \t]*\r?$(?:\n[ \t]*(?:[A-Za-z][A-Za-z0-9-]*:[^\r\n]*)?[ \t]*\r?$)*)"
    R"((?:\n[ \t]*[A-Za-z0-9+/=]+[ \t]*\r?$)+)";

inline constexpr std::string_view kName = "pem-block";

}  // namespace corvane::redact::pem
