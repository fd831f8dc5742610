#pragma once

#include <expected>
#include <string>

#include "app/ipc/dispatch.hpp"

namespace corvane::app {

// Registers the core's state objects and starts its background work: the same
// steps for the application and the headless driver, so both answer commands with
// the same state. The desktop adds its window-bound parts (the menu) after this.
// Fails with the text that stops start-up.
std::expected<void, std::string> install_core_state(StateRegistry& states, rt::Runtime& runtime,
                                                    AppHandle& app_handle);

}  // namespace corvane::app
