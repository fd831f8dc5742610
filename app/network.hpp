#pragma once

// The network-state watcher. This platform has no reachability detection: the
// watcher reports "connected" from the start and never changes, but the
// forwarding to the interface works for any watched change.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ipc/dispatch.hpp"
#include "rt/watch.hpp"

namespace corvane::app {

enum class NetworkState { connected, disconnected };

std::string_view to_string(NetworkState s);

inline constexpr std::string_view network_changed_event = "network:state-changed";

// The state object behind `network_state`.
class NetworkWatcher {
public:
    static constexpr std::string_view state_name = "NetworkWatcher";

    explicit NetworkWatcher(rt::Watch<NetworkState>::Receiver receiver) : m_receiver(std::move(receiver)) {}

    // A momentary read: neither waits nor marks the value as seen.
    NetworkState current() const { return m_receiver.borrow(); }
    // A second receiver of the same channel, starting from the same seen value.
    rt::Watch<NetworkState>::Receiver receiver() const { return m_receiver; }

private:
    rt::Watch<NetworkState>::Receiver m_receiver;
};

// Emits "network:state-changed" for every change it sees, until the channel closes.
asio::awaitable<void> forward_network_state(rt::Watch<NetworkState>::Receiver receiver, AppHandle app_handle);

namespace network {
// Registers a watcher fixed at Connected and its forwarder; cannot fail.
void install(const AppHandle& app_handle, StateRegistry& states, const asio::any_io_executor& executor);
}  // namespace network

void add_network_commands(std::vector<Command>& commands);

}  // namespace corvane::app
