#pragma once

// What the agent may see of the open sessions: the application lists them and
// hands out snapshots of their buffered output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/inventory/vendor.hpp"

namespace corvane::agent {

using core::inventory::Vendor;

enum class SessionKind : std::uint8_t { ssh, console, api };

// "ssh", "console" or "api".
std::string_view display_text(SessionKind kind);

struct SessionMeta {
    // The UUID of a terminal session, the inventory id of an API session.
    std::string session_id;
    // The label by which the user knows the device.
    std::string device;
    Vendor vendor;
    // RFC 3339; empty when the time cannot be written so.
    std::string opened_at;
    // An API controller's known endpoints: (label, path).
    std::vector<std::pair<std::string, std::string>> endpoints;
    // "s" and a number, where the source gives the chat's short names.
    std::optional<std::string> alias;
    std::optional<std::size_t> scrollback_bytes;
    std::optional<std::uint32_t> commands_run;
    SessionKind kind = SessionKind::ssh;

    // The N of an alias "sN": lower-case "s", an optional "+", then only
    // decimal digits that fit 32 bits (leading zeros allowed).
    std::optional<std::uint32_t> alias_ordinal() const;
};

struct ScrollbackSnapshot {
    // Oldest first; bytes that were not UTF-8 replaced by U+FFFD.
    std::string text;
    // The buffer reached a limit, so older output may be gone.
    bool truncated = false;
    // The text is an API session's exchange history.
    bool from_api_session = false;
};

// Implemented by the application; used from any runtime thread. Neither call
// waits for a lock that is held across a suspension.
class ScrollbackSource {
public:
    virtual ~ScrollbackSource() = default;
    // The id as the model uses it; nullopt when no readable session has it.
    virtual std::optional<ScrollbackSnapshot> snapshot(std::string_view session_id) const = 0;
    virtual std::vector<SessionMeta> list() const = 0;
};

}  // namespace corvane::agent
