#pragma once

// The open API sessions: those whose request console the interface shows.
// Each keeps a history of its exchanges (what the agent reads of it), the
// controller's known endpoints and an optional replayable login header that
// the agent's GETs reuse. Nothing here reaches the disk.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/scrollback.hpp"
#include "core/inventory/vendor.hpp"
#include "core/scrollback.hpp"
#include "core/secret_string.hpp"

namespace corvane::app::api_sessions {

using Endpoints = std::vector<std::pair<std::string, std::string>>;

struct ReplayableAuth {
    std::string origin;
    std::string header;
    core::SecretString value;
};

struct ApiSessionEntry {
    std::string id;
    core::inventory::Vendor vendor;
    std::string name;
    std::chrono::system_clock::time_point opened_at;
    Endpoints known_endpoints;
    std::optional<ReplayableAuth> auth;
    std::unique_ptr<core::ScrollbackRing> history;
};

// Cookie, AuthToken, X-Auth-Token, Authorization; any letter case, untrimmed.
bool is_replayable_auth_header(std::string_view name);

// Every operation takes the table mutex for its own duration only, never
// across a wait, and never while an inventory lock is held.
class ApiSessionState {
public:
    static constexpr std::string_view state_name = "ApiSessionState";

    void open(const std::string& id, const std::string& name, const core::inventory::Vendor& vendor);
    void close(const std::string& id);
    void set_known_endpoints(const std::string& id, Endpoints endpoints);
    // Stored only for an open session, a replayable name and non-blank origin and value.
    void set_session_auth(const std::string& id, const std::string& origin, const std::string& header,
                          core::SecretString value);
    // The stored header when it belongs to `origin` (ASCII case-insensitive);
    // a header stored for another origin is dropped.
    std::optional<std::pair<std::string, core::SecretString>> session_auth(const std::string& id,
                                                                           std::string_view origin);
    // Appends "> {method} {path} -> HTTP {status}\n{body}\n\n" to an open session's history.
    void record_exchange(const std::string& id, const std::string& name,
                         const core::inventory::Vendor& vendor, std::string_view method,
                         std::string_view path, std::uint16_t status, std::string_view body);
    std::optional<std::string> history(const std::string& id) const;

    std::vector<agent::SessionMeta> list() const;
    std::optional<agent::ScrollbackSnapshot> snapshot(std::string_view id) const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, ApiSessionEntry> m_entries;
};

// The agent's view of the open API sessions, one row each, sorted by id.
class ApiScrollbackSource final : public agent::ScrollbackSource {
public:
    explicit ApiScrollbackSource(std::shared_ptr<const ApiSessionState> state) : m_state(std::move(state)) {}
    std::optional<agent::ScrollbackSnapshot> snapshot(std::string_view session_id) const override {
        return m_state->snapshot(session_id);
    }
    std::vector<agent::SessionMeta> list() const override { return m_state->list(); }

private:
    std::shared_ptr<const ApiSessionState> m_state;
};

}  // namespace corvane::app::api_sessions
