/*
 * Sets up a watched network state, forwards its changes to the interface as events, and answers a
 * command that reads the current value. The receiver is split in two: a copy goes to the
 * forwarding coroutine, and the original goes into the registered watcher that the command reads.
 * The command finds its state object because the install step has registered it.
 */
#include "app/network.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/log.hpp"

namespace corvane::app {

std::string_view to_string(NetworkState s) {
    return s == NetworkState::connected ? "connected" : "disconnected";
}

asio::awaitable<void> forward_network_state(rt::Watch<NetworkState>::Receiver receiver,
                                            AppHandle app_handle) {
    while ((co_await receiver.changed()).has_value()) {
        try {
            app_handle.emit(network_changed_event, Json{{"state", to_string(receiver.borrow())}});
        } catch (const std::exception& e) {
            // A failed emit costs one event. Uncaught, the exception would end the coroutine, and
            // the detached completion would discard it unseen.
            CORVANE_LOG_WARN("app::network", "failed to emit network:state-changed",
                             field("error", e.what()));
        }
    }
}

namespace network {

void install(const AppHandle& app_handle, StateRegistry& states, const asio::any_io_executor& executor) {
    auto [sender, receiver] = rt::Watch<NetworkState>::channel(NetworkState::connected);
    CORVANE_LOG_INFO("app::network",
                     "network reachability is not detected on this platform; the network state "
                     "reports connected.");
    // No one keeps the sending side: the channel is closed and stays Connected.
    { auto dropped = std::move(sender); }
    // The receiver is copied here before the next line moves it, so this order matters.
    asio::co_spawn(executor, forward_network_state(receiver, app_handle), asio::detached);
    states.manage(std::make_shared<NetworkWatcher>(std::move(receiver)));
}

}  // namespace network

void add_network_commands(std::vector<Command>& commands) {
    commands.push_back(command<Mode::sync>(
        "network_state",
        [](std::shared_ptr<NetworkWatcher> w) { return std::string(to_string(w->current())); },
        state<NetworkWatcher>("state")));
}

}  // namespace corvane::app
