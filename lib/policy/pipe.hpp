#pragma once

// Cuts a canonical command line at every `|` outside single or double quotes.

#include <string_view>
#include <vector>

namespace corvane::policy {

struct PipeStages {
    std::string_view first;
    std::vector<std::string_view> rest;
};

// Stages are trimmed slices of `text`; empty stages are kept so that the
// engine can refuse them. There is no escape character, and an unclosed quote
// runs to the end of the text.
PipeStages split_pipe(std::string_view text);

// Whether a `>` stands outside quotes, by the same quote rules.
bool has_unquoted_redirect(std::string_view text);

}  // namespace corvane::policy
