#pragma once

// Which of a fixed list of shells and interpreters are installed, with their
// versions and the user's login shell marked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace corvane::app::local_shell {

enum class ShellKind { shell, repl, wsl };

struct Candidate {
    std::string_view id;
    std::string_view label;
    std::string_view program;
    std::vector<std::string_view> args;
    std::optional<std::string_view> version_arg;
    ShellKind kind;
};

const std::vector<Candidate>& candidates();

struct ShellInfo {
    std::string id;
    std::string label;
    std::string path;
    std::string program;
    std::vector<std::string> args;
    ShellKind kind = ShellKind::shell;
    std::optional<std::string> version;
    bool is_default = false;
};

Json to_json(const ShellInfo& info);

// The file-name part of `path`, lower-cased; empty when there is none.
std::string basename(std::string_view path);

// Blocking: runs the found programs' version probes together, 3 s at most in all.
// Reads SHELL and PATH from the environment.
std::vector<ShellInfo> discover_shells();
// The same with the two variables given (nullopt: unset).
std::vector<ShellInfo> discover_shells(const std::optional<std::string>& shell_var,
                                       const std::optional<std::string>& path_var);

}  // namespace corvane::app::local_shell
