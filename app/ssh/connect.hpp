#pragma once

// One hop of the connect road: an attempt under the connect deadline with the
// user's questions bridged to the interface, and the weak-crypto consent with
// its one retry on the legacy algorithm set.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app/ipc/dispatch.hpp"
#include "app/ssh/lookup.hpp"
#include "app/ssh/ssh_state.hpp"
#include "auth/registry.hpp"
#include "core/inventory/live.hpp"
#include "ssh/connection.hpp"

namespace corvane::app {

using ConnectionPtr = std::shared_ptr<ssh::Connection>;

// Where one hop goes and how it logs in.
struct HopParams {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    core::inventory::SecretRef secret;
    bool allow_weak_crypto = false;
    bool forward_agent = false;
};

// What every hop of a road shares.
struct ConnectContext {
    AppHandle app;
    std::shared_ptr<auth::SecretRegistry> registry;
    std::shared_ptr<SshState> ssh;
    // Where a remembered weak-crypto consent is written.
    std::shared_ptr<core::inventory::LiveInventory> inventory;
};

// One attempt: the bridges live exactly as long as it, and a keyboard-
// interactive question left open is withdrawn when it ends.
asio::awaitable<std::expected<ConnectionPtr, ssh::SshError>> try_connect(const ConnectContext& ctx,
                                                                         HopParams hop, ConnectionPtr via);

// One hop to an authenticated connection, asking for weak-crypto consent when
// the legacy set may cure the failure.
asio::awaitable<std::expected<ConnectionPtr, std::string>> establish_connection(const ConnectContext& ctx,
                                                                                std::string device_id,
                                                                                HopParams hop,
                                                                                ConnectionPtr via);

// The jump hosts outermost first, then the device; a failing jump host is named.
asio::awaitable<std::expected<ConnectionPtr, std::string>> establish_connection_chain(
    const ConnectContext& ctx, const std::string& device_id, ResolvedConnectParams params);

struct WeakCryptoDecisionArgs {
    static constexpr std::string_view kind_name = "WeakCryptoDecisionArgs";
    std::string host;
    std::uint16_t port = 0;
    bool accept = false;
    bool remember = false;
    static std::expected<WeakCryptoDecisionArgs, std::string> read_json(const JsonInput& value);
};

asio::awaitable<std::expected<void, std::string>> weak_crypto_decision(const SshState& ssh,
                                                                       WeakCryptoDecisionArgs args);

// Sets the device's allow_weak_crypto in the inventory, format-preserving.
asio::awaitable<std::expected<void, std::string>> persist_allow_weak_crypto(
    core::inventory::LiveInventory& inventory, std::string device_id);

}  // namespace corvane::app
