#pragma once

// Shaping of tool output on its way to a model: filtered to the lines that
// matter, cut to a byte cap with a note saying what was left out, and framed
// in an envelope naming where it came from. Lengths and caps are bytes; cuts
// fall on UTF-8 character boundaries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace corvane::agent {

// A UTF-8 continuation byte: a cut must not fall before one.
inline bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

struct MatchFiltered {
    std::string text;
    // Lines holding the needle, also when the output was cut.
    std::uint64_t matched = 0;
};

// The lines holding `needle` (a literal, case counts) with `context` lines
// around each, skipped runs replaced by notes.
MatchFiltered match_filter(std::string_view text, std::string_view needle, std::uint64_t context);

// The text unchanged when it fits `cap`, else its head (three quarters) and
// tail around an elision note.
std::string cap_head_tail(std::string_view text, std::uint64_t cap);

using EnvelopeAttributes = std::vector<std::pair<std::string, std::string>>;

// "<session id=... device=...>", the body, "</session>". Anything in the body
// that reads as a session or capture tag is defused, so that output cannot
// close the envelope or open a fake one: in any letter case, with spaces
// after the bracket or the slash, and in full-width or small forms.
//
// With a mark (a turn's random text, which no device can know), the opening
// tag carries it as its last attribute and the envelope ends with
// "</session mark=...>": a look-alike that slipped past the defusing still
// cannot end the envelope, since it cannot carry the mark.
std::string frame_session(std::string_view id, const std::optional<std::string>& device,
                          const EnvelopeAttributes& attributes, std::string_view body,
                          std::string_view mark = {});

// A new random envelope mark: 16 lower-case hexadecimal digits.
std::string new_envelope_mark();

// The system's notes inside tool output stand between horizontal ellipses
// (U+2026). Device and controller text has each of its own ellipses turned
// into three full stops before any note is added, so no text a device prints
// can take that form; the midline and presentation ellipses count as ellipses
// too. Text a terminal conceals (SGR 8) is dropped, as the user never sees it.
std::string defuse_notes(std::string_view text);

// "<capture id=...>", the body, "</capture>"; the id as given, the body
// defused as above, the mark as for a session.
std::string frame_capture(std::string_view id, std::string_view body, std::string_view mark = {});

// Drops quotation marks, angle brackets, equals signs and control characters.
std::string envelope_attr_safe(std::string_view value);

// Cuts a JSON response body to about `cap` bytes by dropping array items,
// falling back to cap_head_tail where that is not possible.
std::string cap_json_response(std::string_view body, std::uint64_t cap);

// The longest leading run of `items` whose compact JSON array fits `budget`;
// nullopt when not even the first fits. Objects keep their members sorted.
std::optional<std::vector<JsonInput>> fit_items(const std::vector<JsonInput>& items, std::uint64_t budget);

}  // namespace corvane::agent
