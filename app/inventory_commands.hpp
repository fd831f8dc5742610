#pragma once

#include <vector>

#include "app/ipc/dispatch.hpp"

namespace corvane::app {

// The inventory's listings and edits of devices, groups and auth profiles.
void add_inventory_commands(std::vector<Command>& commands);

}  // namespace corvane::app
