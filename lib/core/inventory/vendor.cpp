/*
 * Turns platform tags into kinds and back through one table, so both directions share one
 * spelling.
 */
#include "core/inventory/vendor.hpp"

#include <array>
#include <utility>

namespace corvane::core::inventory {

namespace {

using Kind = Vendor::Kind;

// Row order matters: tag() returns the first row of a kind, so the alias has to stay behind "nxos"
// to be read but not written.
constexpr std::array<std::pair<std::string_view, Kind>, 12> kTags{{
    {"junos", Kind::junos},
    {"cisco_ios", Kind::cisco_ios},
    {"cisco_ios_xe", Kind::cisco_ios_xe},
    {"cisco_ios_xr", Kind::cisco_ios_xr},
    {"nxos", Kind::nxos},
    {"arista_eos", Kind::arista_eos},
    {"pan_os", Kind::pan_os},
    {"unifi", Kind::unifi},
    {"linux", Kind::linux},
    {"local_shell", Kind::local_shell},
    {"unknown", Kind::unknown},
    {"cisco_nxos", Kind::nxos},  // read-only alias
}};

}  // namespace

Vendor Vendor::from_tag(std::string_view text) {
    for (const auto& [tag, kind] : kTags)
        if (tag == text) return Vendor(kind);
    Vendor v;
    // Set on the members, because the Kind constructor turns `other` into `unknown`.
    v.m_kind = Kind::other;
    v.m_text = std::make_shared<const std::string>(text);
    return v;
}

std::string_view Vendor::tag() const noexcept {
    if (m_kind == Kind::other) return *m_text;
    for (const auto& [tag, kind] : kTags)
        if (kind == m_kind) return tag;
    return "unknown";
}

}  // namespace corvane::core::inventory
