#pragma once

// The cloud account's IPC commands and the browser sign-in's deep-link callback.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/cloud/cloud_state.hpp"
#include "app/ipc/dispatch.hpp"

namespace corvane::app::cloud {

inline constexpr std::string_view signin_success_event = "cloud:signin-success";
inline constexpr std::string_view signin_error_event = "cloud:signin-error";

// Checks a "corvane" URL from the browser sign-in and stores its tokens; the
// outcome reaches the interface as an event. Tokens are never logged.
asio::awaitable<void> handle_deep_link_callback(AppHandle app_handle, std::shared_ptr<CloudState> state,
                                                std::string url);

// The one cloud client and its state: the client is built whether or not the
// build names a service, so that everything that holds it works the same way.
std::expected<std::shared_ptr<CloudState>, std::string> make_cloud_state(bool strict_tls);

void add_cloud_commands(std::vector<Command>& commands);

}  // namespace corvane::app::cloud
