#pragma once

// Remote paths as text in POSIX form. "." and ".." are ordinary components
// here: only the server resolves them.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::files::path {

// Repeated slashes collapse, a trailing slash goes; the empty path is ".".
std::string normalize(std::string_view path);
// The child resolved against the base: an absolute child replaces it.
std::string join(std::string_view base, std::string_view child);
// Nothing for "/", "." and a single relative component.
std::optional<std::string> parent(std::string_view path);
// Empty for "/".
std::string basename(std::string_view path);

}  // namespace corvane::files::path
