#pragma once

// A network device's command line may still be read by a POSIX shell: a
// device tagged with the wrong vendor, or a CLI dropped to its shell (`run
// bash`, `start shell`, a guest shell). For those vendors an allowed line
// must stay harmless there too: one program with no arguments that name
// files, options or history.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::policy {

// Why a shell could read the canonical (lower-cased) command as more than a
// harmless CLI line; nothing when it could not.
std::optional<std::string> shell_hazard(std::string_view canonical);

}  // namespace corvane::policy
