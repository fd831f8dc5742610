#pragma once

// The network-state watcher. This platform has no reachability detection: the
// watcher reports "connected" from the start and never changes, but the
// forwarding to the interface works for any watched change.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "app/ipc/dispatch.hpp"
#include "rt/watch.hpp"

namespace corvane::app {

enum class NetworkState { Connected, Disconnected };

std::string_view to_string(NetworkState s);

inline constexpr std::string_view network_changed_event = "network:state-changed";

class NetError {
public:
    enum class Kind { StartFailed };

    static NetError start_failed(std::string text) { return NetError(std::move(text)); }

    Kind kind() const noexcept { return Kind::StartFailed; }
    const std::string& text() const noexcept { return m_text; }
    std::string message() const { return "failed to start the reachability watcher: " + m_text; }
    // The case name and its text, for the log line that reports a failed start.
    std::string debug() const { return "StartFailed(\"" + m_text + "\")"; }

private:
    explicit NetError(std::string text) : m_text(std::move(text)) {}

    std::string m_text;
};

class NetworkWatcher {
public:
    explicit NetworkWatcher(rt::Watch<NetworkState>::Receiver receiver) : m_receiver(std::move(receiver)) {}

    // A momentary read: neither waits nor marks the value as seen.
    NetworkState current() const { return m_receiver.borrow(); }
    // A second receiver of the same channel, starting from the same seen value.
    rt::Watch<NetworkState>::Receiver receiver() const { return m_receiver; }

private:
    rt::Watch<NetworkState>::Receiver m_receiver;
};

// On this platform: a watcher fixed at Connected; the probe host is not used.
std::expected<NetworkWatcher, NetError> start(std::string_view probe_host);

struct NetworkState_ {
    static constexpr std::string_view state_name = "NetworkState_";
    NetworkWatcher watcher;
};

// Emits "network:state-changed" for every change it sees, until the channel closes.
asio::awaitable<void> forward_network_state(rt::Watch<NetworkState>::Receiver receiver, AppHandle app_handle);

namespace network {
std::expected<void, std::string> install(const AppHandle& app_handle, StateRegistry& states,
                                         const asio::any_io_executor& executor);
}

void add_network_commands(std::vector<Command>& commands);

}  // namespace corvane::app
