#pragma once

// The device platform tag. Policy files, the agent and the session executors
// key their tables by it, so it compares and hashes by value.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::core::inventory {

class Vendor {
public:
    // In declaration order; `other` carries the text it was read from.
    enum class Kind : std::uint8_t {
        junos,
        cisco_ios,
        cisco_ios_xe,
        cisco_ios_xr,
        nxos,
        arista_eos,
        pan_os,
        unifi,
        linux,
        local_shell,
        other,
        unknown,
    };

    Vendor() noexcept = default;  // unknown
    // Any kind but `other`, which needs its text: use from_tag.
    constexpr explicit Vendor(Kind kind) noexcept : m_kind(kind == Kind::other ? Kind::unknown : kind) {}

    // Exact, case-sensitive: the eleven fixed tags give their kind, "cisco_nxos"
    // gives nxos, and any other text (the empty text too) becomes `other`
    // carrying it unchanged.
    static Vendor from_tag(std::string_view text);

    Kind kind() const noexcept { return m_kind; }
    // What is written back and shown: the kind's name, or the carried text.
    std::string_view tag() const noexcept;

    friend bool operator==(const Vendor& a, const Vendor& b) noexcept {
        return a.m_kind == b.m_kind && (a.m_kind != Kind::other || *a.m_text == *b.m_text);
    }

private:
    Kind m_kind = Kind::unknown;
    // Shared and immutable: vendors are copied into many tables.
    std::shared_ptr<const std::string> m_text;
};

}  // namespace corvane::core::inventory

template <>
struct std::hash<corvane::core::inventory::Vendor> {
    std::size_t operator()(const corvane::core::inventory::Vendor& v) const noexcept {
        const auto kind = static_cast<std::size_t>(v.kind());
        if (v.kind() != corvane::core::inventory::Vendor::Kind::other) return kind;
        return std::hash<std::string_view>{}(v.tag()) ^ (kind * 0x9e3779b97f4a7c15ULL);
    }
};
