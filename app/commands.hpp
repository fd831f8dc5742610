#pragma once

#include "app/ipc/dispatch.hpp"

namespace corvane::app {

// The one table of IPC commands, shared by the application, the headless driver and
// the tests.
const CommandTable& command_table();

}  // namespace corvane::app
