#pragma once

// The IPC commands of the provider keys and the local models.

#include <vector>

#include "app/ipc/dispatch.hpp"

namespace corvane::app::llm {

// Appends the provider-key and local-model commands to the command table.
void add_llm_commands(std::vector<Command>& c);

}  // namespace corvane::app::llm
