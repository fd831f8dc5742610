#pragma once

// Commands on a terminal session by its id, whatever kind it is: the id is
// looked up in the SSH table, then the console table, then the local shells.

#include <vector>

#include "app/ipc/dispatch.hpp"

namespace corvane::app {

void add_terminal_commands(std::vector<Command>& c);

}  // namespace corvane::app
