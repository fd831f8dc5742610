#pragma once

#include <vector>

#include "app/ipc/dispatch.hpp"

namespace corvane::app {

// The connect road's commands: the answers to its three questions.
void add_ssh_commands(std::vector<Command>& c);

}  // namespace corvane::app
