#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "files/error.hpp"

namespace corvane::files {

// A name that comes from, or goes to, the remote side: one component, no
// separators, no control characters.
std::expected<void, NameError> validate_remote_name(std::string_view name);
// A name about to be written locally; on Linux the remote rules.
std::expected<void, NameError> validate_local_write_name(std::string_view name);

// Server text made fit for an error message: printable ASCII only, at most 160
// characters kept.
std::string sanitize_detail(std::string_view text);

}  // namespace corvane::files
