/*
 * Resolves a device id against one view of the inventory into a description of the road to that
 * device. The device and its login profile are found first, then the jump_via links are followed
 * outwards from the device, each jump host bringing its own profile. The result is all or nothing:
 * a missing device or profile, a cycle or an overlong chain ends it with a message and no partial
 * list. lookup_connect_params does the same over the live inventory.
 */
#include "app/ssh/lookup.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/try.hpp"

namespace corvane::app {

namespace inv = core::inventory;

namespace {

// The pointer aims into the inventory's own container, so it holds only while that view stays
// alive and unchanged. An unknown id gives null.
const inv::Device* find_device(const inv::InventoryFile& inventory, std::string_view id) {
    auto it = std::ranges::find(inventory.device, id, &inv::Device::id);
    return it == inventory.device.end() ? nullptr : &*it;
}

const inv::AuthProfile* find_profile(const inv::InventoryFile& inventory, std::string_view name) {
    auto it = inventory.auth.find(name);
    return it == inventory.auth.end() ? nullptr : &it->second;
}

}  // namespace

std::expected<ResolvedConnectParams, std::string> resolve_connect_params(const inv::InventoryFile& inventory,
                                                                         const std::string& device_id) {
    const inv::Device* device = find_device(inventory, device_id);
    if (!device) return std::unexpected(fmt::format("device '{}' not found", device_id));
    const inv::AuthProfile* profile = find_profile(inventory, device->auth);
    if (!profile) return std::unexpected(fmt::format("auth profile '{}' not found for device", device->auth));

    // Seeded with the device itself, so a jump host that leads back to it counts as a cycle.
    std::set<std::string, std::less<>> visited{device->id};
    std::vector<ResolvedHop> hops;
    for (const inv::Device* current = device; current->jump_via;) {
        const std::string& jump_id = *current->jump_via;
        // A cycle is reported before the depth, and both before the lookup.
        if (!visited.insert(jump_id).second)
            return std::unexpected(
                fmt::format("jump-host cycle detected while resolving '{}' (at '{}')", device_id, jump_id));
        // Tested before the push: with a limit of 4, a fourth jump host is met with 3 hops stored
        // and passes, a fifth with 4 stored and is refused.
        if (hops.size() == max_jump_depth)
            return std::unexpected(fmt::format("jump-host chain for '{}' exceeds the maximum depth of {}",
                                               device_id, max_jump_depth));
        const inv::Device* jump = find_device(inventory, jump_id);
        if (!jump)
            return std::unexpected(
                fmt::format("jump host '{}' not found for device '{}'", jump_id, device_id));
        const inv::AuthProfile* jump_profile = find_profile(inventory, jump->auth);
        if (!jump_profile)
            return std::unexpected(
                fmt::format("auth profile '{}' not found for jump host '{}'", jump->auth, jump_id));
        hops.push_back(ResolvedHop{
            .device_id = jump->id,
            .host = jump->host,
            .username = jump_profile->username,
            .secret = jump_profile->secret,
            .port = jump->port,
            .allow_weak_crypto = jump->allow_weak_crypto.value_or(false),
        });
        current = jump;
    }
    // The walk collects the hop nearest the device first. A device behind "inner", itself behind
    // "outer", gives inner, outer, which becomes outer, inner: the order to connect in.
    std::ranges::reverse(hops);

    return ResolvedConnectParams{
        .host = device->host,
        .username = profile->username,
        .secret = profile->secret,
        .vendor = device->vendor,
        .hops = std::move(hops),
        .port = device->port,
        .allow_weak_crypto = device->allow_weak_crypto.value_or(false),
        .forward_agent = device->forward_agent.value_or(false),
    };
}

asio::awaitable<std::expected<ResolvedConnectParams, std::string>> lookup_connect_params(
    inv::LiveInventory& inventory, std::string device_id) {
    // The failed state's stored message, unchanged, or the typed view.
    CO_TRY(auto file, co_await inventory.read());
    co_return resolve_connect_params(file, device_id);
}

}  // namespace corvane::app
