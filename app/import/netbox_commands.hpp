#pragma once

// NetBox sync: preview_netbox_sync reads NetBox's device list through a saved
// API session and compares it with the inventory, writing nothing;
// apply_netbox_sync applies the user's choices in one all-or-nothing
// inventory edit. NetBox itself is never written.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/dispatch.hpp"
#include "core/inventory/ipc.hpp"

namespace corvane::app::import {

inline constexpr std::size_t netbox_page_size = 250;
inline constexpr std::size_t netbox_max_pages = 40;
inline constexpr std::uint64_t netbox_total_cap = 67108864;
inline constexpr std::string_view netbox_device_fields =
    "id,name,status,primary_ip4,primary_ip6,platform,site,role,tags";

struct NetBoxApplyPayload {
    std::vector<core::inventory::DeviceInput> adds;
    // The device to replace and its complete new record.
    std::vector<core::inventory::BulkDeviceUpdate> updates;
    std::vector<std::string> deletes;

    static std::expected<NetBoxApplyPayload, std::string> read_json(const JsonInput& v);
    static constexpr std::string_view kind_name = "NetBoxApplyPayload";
    // Each refused when given twice: which of two lists to apply is no guess to make.
    static constexpr std::array<std::string_view, 3> field_names{"adds", "updates", "deletes"};
};

void add_netbox_commands(std::vector<Command>& c);

}  // namespace corvane::app::import
