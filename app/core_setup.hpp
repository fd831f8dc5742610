#pragma once

#include "app/ipc/dispatch.hpp"

namespace corvane::app {

// Registers the core's state objects: the same steps for the application and the
// headless driver, so both answer commands with the same state.
void install_core_state(StateRegistry& states, rt::Runtime& runtime, AppHandle& handle);

}  // namespace corvane::app
