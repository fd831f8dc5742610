#pragma once

// The API-session commands: the saved sessions of the inventory (list, add,
// update, delete, secret), the open ones (register, close, history, replayable
// login), the user's requests, and certificate pins.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "api/endpoint.hpp"
#include "app/ipc/dispatch.hpp"
#include "core/inventory/ipc.hpp"
#include "core/inventory/types.hpp"

namespace corvane::app {
struct AppState;
}

namespace corvane::app::api_sessions {

// A saved session turned into what a request needs.
struct ResolvedApiSession {
    api::Endpoint endpoint;
    core::inventory::AuthScheme auth;
    std::optional<core::inventory::SecretRef> secret;
    std::string name;
    core::inventory::Vendor vendor;
};

// The first saved session of that id (exact bytes) with its endpoint built by its kind.
asio::awaitable<std::expected<ResolvedApiSession, std::string>> resolve_api_session_endpoint(
    const AppState& state, std::string id);
// The header of the scheme, its secret resolved through the registry;
// none for `none` and `login_credentials`.
asio::awaitable<std::expected<api::AppliedAuth, std::string>> build_applied_auth(
    const AppState& state, const core::inventory::AuthScheme& scheme,
    const std::optional<core::inventory::SecretRef>& secret);

struct HostAndPin {
    // The key the client files the endpoint's pins under; none when the
    // endpoint cannot be built.
    std::optional<std::string> host_key;
    std::optional<std::string> pin;
};
// Two nones for an id no entry has.
asio::awaitable<std::expected<HostAndPin, std::string>> api_session_host_and_pin(const AppState& state,
                                                                                 std::string id);
// Hands a stored pin that decodes to the client; one that does not is skipped.
asio::awaitable<std::expected<void, std::string>> reapply_stored_pin(const AppState& state, std::string id);

struct ApiResponseWire {
    std::uint16_t status = 0;
    std::string body;
    bool truncated = false;
    api::HeaderPairs headers;

    // The reply's text without a tree: a body of megabytes is escaped once,
    // not copied into a tree and dumped from it.
    std::string json_text() const;
};
void to_json(Json& out, const ApiResponseWire& wire);

void add_api_commands(std::vector<Command>& c);

}  // namespace corvane::app::api_sessions
