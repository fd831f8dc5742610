#include "app/network.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "app/cloud/cloud_state.hpp"
#include "core/log.hpp"

namespace corvane::app {

std::string_view to_string(NetworkState s) {
    return s == NetworkState::Connected ? "connected" : "disconnected";
}

std::expected<NetworkWatcher, NetError> start(std::string_view /*probe_host*/) {
    auto [sender, receiver] = rt::Watch<NetworkState>::channel(NetworkState::Connected);
    CORVANE_LOG_INFO("corvane_net",
                     "corvane_net: network reachability is not detected on this platform; the network state "
                     "reports connected.");
    // No one keeps the sending side: the channel is closed and stays Connected.
    { auto dropped = std::move(sender); }
    return NetworkWatcher(std::move(receiver));
}

asio::awaitable<void> forward_network_state(rt::Watch<NetworkState>::Receiver receiver,
                                            AppHandle app_handle) {
    while ((co_await receiver.changed()).has_value()) {
        try {
            app_handle.emit(network_changed_event, Json{{"state", to_string(receiver.borrow())}});
        } catch (const std::exception& e) {
            CORVANE_LOG_WARN("corvane::network", "failed to emit network:state-changed",
                             field("error", e.what()));
        }
    }
}

namespace network {

std::expected<void, std::string> install(const AppHandle& app_handle, StateRegistry& states,
                                         const asio::any_io_executor& executor) {
    // The service the build names, if any, is what reachability would be about.
    auto watcher = start(cloud::configured_origins().api);
    if (!watcher) {
        CORVANE_LOG_WARN("corvane::network",
                         "corvane_net failed to start — defaulting to optimistic Connected state",
                         field("e", watcher.error().debug()));
        watcher = start("localhost");
        if (!watcher) return std::unexpected("corvane_net: " + watcher.error().message());
    }
    asio::co_spawn(executor, forward_network_state(watcher->receiver(), app_handle), asio::detached);
    states.manage(std::make_shared<NetworkState_>(NetworkState_{std::move(*watcher)}));
    return {};
}

}  // namespace network

void add_network_commands(std::vector<Command>& commands) {
    commands.push_back(command<Mode::Sync>(
        "network_state",
        [](std::shared_ptr<NetworkState_> s) { return std::string(to_string(s->watcher.current())); },
        state<NetworkState_>("state")));
}

}  // namespace corvane::app
