#include "app/core_setup.hpp"

#include "app/app_state.hpp"
#include "app/cloud/cloud_commands.hpp"
#include "app/deep_link.hpp"
#include "app/exit_state.hpp"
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
    auto cloud_state = TRY(cloud::make_cloud_state(settings::resolve_strict_tls()));
    states.manage(cloud_state);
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

    auto deep_links = std::make_shared<DeepLinkListener>();
    // The browser sign-in is the deep links' one consumer.
    deep_links->add_consumer([&app_handle, cloud_state](std::string url) {
        return cloud::handle_deep_link_callback(app_handle, cloud_state, std::move(url));
    });
    states.manage(deep_links);

    if (auto net = network::install(app_handle, states, runtime.executor()); !net)
        CORVANE_LOG_WARN("corvane::setup", "network watcher install failed", field("e", net.error()));
    return {};
}

}  // namespace corvane::app
