#include "app/core_setup.hpp"

#include "app/app_state.hpp"
#include "app/console/console.hpp"
#include "app/deep_link.hpp"
#include "app/exit_state.hpp"
#include "app/local_shell/local_shell.hpp"
#include "app/network.hpp"
#include "app/paths.hpp"
#include "app/policy/policy_state.hpp"
#include "app/secret_commands.hpp"
#include "app/settings/resolvers.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "rt/task.hpp"

namespace corvane::app {

std::expected<void, std::string> install_core_state(StateRegistry& states, rt::Runtime& runtime,
                                                    AppHandle& app_handle) {
    // Start-up's state objects.
    states.manage(std::make_shared<ExitState>());
    states.manage(std::make_shared<OpenWorkRegistry>());

    // The setup sequence, as far as its subsystems exist.
    auto app_state = TRY(AppState::create(core::inventory::inventory_path(paths::config_dir()),
                                          settings::resolve_policies_dir(policy_setup::resource_dir()),
                                          settings::resolve_user_policies_dir()));
    auto shared_state = std::make_shared<AppState>(std::move(app_state));
    states.manage(shared_state);
    // Detached: the sweep lives as long as the runtime.
    rt::spawn(runtime.executor(), run_cache_sweep_loop(shared_state->secret_registry));

    states.manage(std::make_shared<DeepLinkListener>());

    if (auto net = network::install(app_handle, states, runtime.executor()); !net)
        CORVANE_LOG_WARN("corvane::setup", "network watcher install failed", field("e", net.error()));

    // Consoles join the quit check as they register; local shells never hold it back.
    console::install(states, runtime, app_handle);
    local_shell::install(states);
    return {};
}

}  // namespace corvane::app
