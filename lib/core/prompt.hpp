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

}  // namespace corvane::core
