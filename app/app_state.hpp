#pragma once

// The application-wide state object. Its fields arrive with their subsystems
// (inventory, credentials, SSH, policy, API sessions); none of them exists yet,
// so it holds nothing, but it is built and registered where and when they will be.

#include <expected>
#include <string>
#include <string_view>

namespace corvane::app {

struct AppState {
    static constexpr std::string_view state_name = "AppState";

    static std::expected<AppState, std::string> create();
};

}  // namespace corvane::app
