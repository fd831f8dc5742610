#pragma once

#include <expected>
#include <string>

#include "app/app_state.hpp"
#include "app/ipc/dispatch.hpp"
#include "console/hotplug.hpp"

namespace corvane::app {

// The part of the setup sequence that reads files: resolves the inventory path
// and the policy folders and builds `AppState` from them. Touches no state
// registry and no toolkit, so the desktop runs it on a thread of its own while
// the window and the web engine start. Fails with the text that stops start-up.
std::expected<AppState, std::string> build_app_state();

// Registers the core's state objects, with `app_state` as built by
// build_app_state, and starts its background work: the same steps for the
// application and the headless driver, so both answer commands with the same
// state. The desktop adds its window-bound parts (the menu) after this. Fails
// with the text that stops start-up. `console_ports` points the cable watcher
// at a fake sysfs in the headless driver's tests.
std::expected<void, std::string> install_core_state(StateRegistry& states, rt::Runtime& runtime,
                                                    AppHandle& app_handle,
                                                    std::expected<AppState, std::string> app_state,
                                                    corvane::console::HotplugOptions console_ports = {});

// Both steps in one, for callers with nothing to overlap them with.
std::expected<void, std::string> install_core_state(StateRegistry& states, rt::Runtime& runtime,
                                                    AppHandle& app_handle);

}  // namespace corvane::app
