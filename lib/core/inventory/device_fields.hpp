#pragma once

// A device's fields, once: the members every device record shares, and the
// table that the TOML and JSON readers and writers walk. A new field is a
// member here and one row of the table.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/inventory/field_table.hpp"

namespace corvane::core::inventory {

// The members of a device record. `V` is how the vendor is held: the
// platform (a file's record) or its tag as typed or listed (the IPC records).
template <class V>
struct DeviceFields {
    std::string id;
    std::string host;
    std::uint16_t port = 22;
    V vendor;
    std::optional<std::string> group;
    std::optional<std::string> color;
    std::vector<std::string> tags;
    std::string auth;
    std::optional<bool> syntax_highlighting;
    std::optional<bool> quick_copy_paste;
    std::optional<std::string> font_family;
    std::optional<std::uint16_t> font_size;
    std::optional<bool> bold_color;
    std::optional<bool> allow_weak_crypto;
    std::optional<std::string> netbox_id;
    std::optional<std::string> jump_via;
    std::optional<bool> forward_agent;

    bool operator==(const DeviceFields&) const = default;
};

// The device table, in the order of the file's keys, of the JSON rows and of
// the array form. A value equal to the default record's is left out of the
// file unless the row is required.
template <class V>
struct DeviceTable {
    static constexpr auto rows() {
        using D = DeviceFields<V>;
        using enum Presence;
        return std::tuple{
            field_row("id", &D::id, required),
            field_row("host", &D::host, required, "host"),
            field_row("port", &D::port, trailing),
            field_row("vendor", &D::vendor, required, "vendor"),
            field_row("group", &D::group, positional, "group"),
            field_row("color", &D::color, positional, "color"),
            field_row("tags", &D::tags, trailing, "tag"),
            field_row("auth", &D::auth, required, "auth profile"),
            field_row("syntax_highlighting", &D::syntax_highlighting, trailing),
            field_row("quick_copy_paste", &D::quick_copy_paste, trailing),
            field_row("font_family", &D::font_family, trailing, "font"),
            field_row("font_size", &D::font_size, trailing),
            field_row("bold_color", &D::bold_color, trailing),
            field_row("allow_weak_crypto", &D::allow_weak_crypto, trailing),
            field_row("netbox_id", &D::netbox_id, trailing, "NetBox id"),
            field_row("jump_via", &D::jump_via, trailing, "jump host"),
            field_row("forward_agent", &D::forward_agent, trailing),
        };
    }
};

}  // namespace corvane::core::inventory
