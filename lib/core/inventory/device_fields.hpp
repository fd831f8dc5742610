#pragma once

// A device's fields, once: the members every device record shares, and the
// table that the TOML and JSON readers and writers walk. A new field is a
// member here and one row of the table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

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

// Whether a key must be there: `required` in every form; `positional` may be
// left out of a table but not off the array form; `trailing` may be left out
// of both (a trailing run of them off the array form).
enum class Presence : std::uint8_t { required, positional, trailing };

// One row: the key in the file and on the wire, the member (whose type says
// how it is read and written), its presence, and how a refusal of a line break in its text names it (empty:
// the value is not text, or is checked on its own).
template <class Rec, class M>
struct FieldRow {
    std::string_view key;
    M Rec::*member;
    Presence presence;
    std::string_view label = {};

    using Member = M;
};

template <class Rec, class M>
constexpr FieldRow<Rec, M> field_row(std::string_view key, M Rec::*member, Presence presence,
                                     std::string_view label = {}) {
    return {key, member, presence, label};
}

// The device table, in the order of the file's keys, of the JSON rows and of
// the array form. A value equal to the default record's is left out of the
// file unless the row is required.
template <class V>
constexpr auto device_table() {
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

template <class V>
inline constexpr std::size_t device_field_count = std::tuple_size_v<decltype(device_table<V>())>;

// Calls f(row) for each row, in order.
template <class V, class F>
constexpr void for_each_device_row(F&& f) {
    std::apply([&f](const auto&... row) { (f(row), ...); }, device_table<V>());
}

// Calls f(std::integral_constant<std::size_t, I>{}) for each row index: what
// a table of function pointers is built from.
template <class V, class F>
constexpr auto map_device_rows(F&& f) {
    return [&f]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array{f(std::integral_constant<std::size_t, I>{})...};
    }
    (std::make_index_sequence<device_field_count<V>>{});
}

// The keys in table order.
template <class V>
constexpr auto device_keys_of() {
    return std::apply(
        [](const auto&... row) { return std::array<std::string_view, sizeof...(row)>{row.key...}; },
        device_table<V>());
}

}  // namespace corvane::core::inventory
