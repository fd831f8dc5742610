#pragma once

#include <vector>

#include "app/ipc/dispatch.hpp"

namespace corvane::app {

// The commands of start-up, quit, menu, network state and fonts.
void add_shell_commands(std::vector<Command>& commands);

}  // namespace corvane::app
