#pragma once

// Cuts a canonical command line at every `|`. Quotes are not honoured: what a
// quote hides from the gate, a device or a shell may still read as a pipe.

#include <optional>
#include <string_view>
#include <vector>

namespace corvane::policy {

struct PipeStages {
    std::string_view first;
    std::vector<std::string_view> rest;
};

// Stages are trimmed slices of `text`; empty stages are kept so that the
// engine can refuse them.
PipeStages split_pipe(std::string_view text);

// Whether a `>` stands anywhere in the text, quoted or not.
bool has_redirect(std::string_view text);

// The quote character left open at the end of the text, if any. A `"` between
// single quotes and a `'` between double quotes are ordinary characters;
// there is no escape character.
std::optional<char> unclosed_quote(std::string_view text);

// The first piece of shell syntax that chains commands or substitutes one
// command's output into another: `;`, `&` (so `&&`), `||`, a backtick, `$(`,
// `${`, `<(` or `>(`; found inside quotes too.
std::optional<std::string_view> chaining_token(std::string_view text);

}  // namespace corvane::policy
