#pragma once

// Terminal output as a person reads it. Secrets are looked for in what the
// terminal shows, not in the bytes that drew it: a keyword in colour, a line
// that starts after a mode switch and a carriage return, or a value rewritten
// in place all read as plain lines once the terminal has had its say.

#include <string>
#include <string_view>

namespace corvane::redact {

// Whether `text` holds anything the terminal would act on rather than show:
// an escape, a backspace, a bell or other C0 control, or a carriage return
// that does not end a line.
bool has_terminal_controls(std::string_view text) noexcept;

// The text as shown: CSI, OSC, DCS, SOS, PM and APC sequences (bracketed
// paste toggles and SGR colours among them) and other escapes dropped;
// concealed text kept, since it is there to be read; a carriage return
// returns to the line's start and later text overwrites what stood there;
// backspace, cursor moves along the line and line erases act on the line.
// Line feeds are kept, one for one, so the shown text has the same lines.
std::string shown_text(std::string_view text);

}  // namespace corvane::redact
