#pragma once

// From an inventory device id to everything the connect road needs: the
// device's address, login and secret, and its jump hosts in connect order.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/inventory/live.hpp"
#include "core/inventory/types.hpp"

namespace corvane::app {

struct ResolvedHop {
    std::string device_id;
    std::string host;
    std::string username;
    core::inventory::SecretRef secret;
    std::uint16_t port = 22;
    bool allow_weak_crypto = false;
};

struct ResolvedConnectParams {
    std::string host;
    std::string username;
    core::inventory::SecretRef secret;
    core::inventory::Vendor vendor;
    // The jump host to connect first at the front.
    std::vector<ResolvedHop> hops;
    std::uint16_t port = 22;
    bool allow_weak_crypto = false;
    bool forward_agent = false;
};

inline constexpr std::size_t max_jump_depth = 4;

// Resolves against one typed view of the inventory; changes nothing.
std::expected<ResolvedConnectParams, std::string> resolve_connect_params(
    const core::inventory::InventoryFile& inventory, const std::string& device_id);

// resolve_connect_params over the live inventory, under its read lock.
asio::awaitable<std::expected<ResolvedConnectParams, std::string>> lookup_connect_params(
    core::inventory::LiveInventory& inventory, std::string device_id);

}  // namespace corvane::app
