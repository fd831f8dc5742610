#pragma once

// Starting a program on the slave side of a pseudo-terminal.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/file.hpp"
#include "localpty/error.hpp"
#include "localpty/types.hpp"

namespace corvane::localpty {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The process's environment, then TERM and COLORTERM, then `extra` in order;
// a later setting of a name replaces an earlier one in place.
Environment child_environment(const Environment& extra);

// `program` itself when it names a path; otherwise the first executable
// regular file of that name in an absolute folder of `path_var`.
std::optional<std::filesystem::path> resolve_program(const std::string& program,
                                                     const std::optional<std::string>& path_var);

// The folder the child starts in: `cwd` when it is an existing folder, else
// the home folder.
std::filesystem::path child_directory(const std::optional<std::string>& cwd, const Environment& env);

struct Child {
    pid_t pid = -1;
    core::UniqueFd pidfd;  // stays valid across pid reuse: kill through it
};

// Starts the program with `slave` as its controlling terminal and standard
// streams. Fails with Spawn when it cannot be run.
std::expected<Child, LocalPtyError> spawn_on_terminal(const OpenParams& params, int slave);

}  // namespace corvane::localpty
