#pragma once

// The cloud account's state object: the one cloud client and the sign-in in
// progress. Built once at start-up; shared by the account commands, the
// deep-link callback and the chat's cloud model clients.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud_client/client.hpp"
#include "rt/mutex.hpp"

namespace corvane::app::cloud {

// The service's origins this build was configured with; empty when the build
// names no service, and then the account features are off.
struct CloudOrigins {
    std::string api;
    std::string web;
};
CloudOrigins configured_origins();

inline constexpr std::string_view not_configured_text =
    "Cloud account is not available: this build names no cloud service";

class CloudState {
public:
    static constexpr std::string_view state_name = "CloudState";
    // An unanswered sign-in is forgotten after this long.
    static constexpr std::chrono::minutes pending_lifetime{15};

    CloudState(std::shared_ptr<cloud_client::CorvaneCloudClient> shared_client, CloudOrigins service_origins,
               std::chrono::milliseconds lifetime = pending_lifetime)
        : client(std::move(shared_client)), origins(std::move(service_origins)), m_lifetime(lifetime) {}

    bool configured() const { return !origins.api.empty(); }

    asio::awaitable<void> set_pending_state(std::string state);
    asio::awaitable<void> clear_pending_state();
    // True only for the pending state, byte for byte, while it is fresh; it is
    // consumed in the same step.
    asio::awaitable<bool> validate_and_consume(std::string_view candidate);

    const std::shared_ptr<cloud_client::CorvaneCloudClient> client;
    const CloudOrigins origins;

private:
    struct Pending {
        std::string state;
        std::chrono::steady_clock::time_point made;
    };
    std::chrono::milliseconds m_lifetime;
    rt::Mutex m_mutex;
    std::optional<Pending> m_pending;
};

}  // namespace corvane::app::cloud
