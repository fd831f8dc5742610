#pragma once

// The rule by which the end of a device's output looks like its command
// prompt, for every reader that waits on one (the shell's and the agent's).

#include <string_view>

namespace corvane::core {

// The last non-blank line, trailing ASCII white space removed, is 1 to 120
// bytes and ends in '#', '$', '%' or '>'. Leading white space counts toward
// the length, and so does each byte that is not well-formed UTF-8, as the
// three bytes of the U+FFFD a display shows for it.
bool tail_looks_like_prompt(std::string_view tail) noexcept;

// The last non-blank line of terminal output as a person sees it: escape
// sequences dropped, a carriage return or backspace moving the cursor back
// over what was written, trailing white space removed.
std::string last_visible_line(std::string_view tail);

// A line a CLI or a shell shows when it waits for a command: it passes
// tail_looks_like_prompt and has a name before its final character, or is a
// plain shell's bare `#`, `$` or `%`; a shell's continuation prompt (`> `) is
// not one.
bool is_command_prompt(std::string_view line) noexcept;

// Whether `line` is the prompt `ready` again, nothing typed after it. With
// `mode_suffix` a final '>' and '#' stand for each other (a Cisco-style CLI's
// user and privileged exec modes) while the line still reads as a command
// prompt (a root shell's `#` and its continuation `>` do not); every other
// change (configuration mode, a shell's own prompt, another directory) is
// another prompt.
bool is_same_prompt(std::string_view ready, std::string_view line, bool mode_suffix) noexcept;

// Index just past the escape sequence at `i` (an ESC): CSI up to its final
// byte, OSC/DCS/APC/PM/SOS up to BEL or ST, anything else one byte on.
std::size_t past_escape(std::string_view s, std::size_t i);

}  // namespace corvane::core
