#pragma once

// The agent's view of the open terminal sessions: SSH shells and serial
// consoles as agent rows and snapshots of their scrollback. Local shells are
// never shown to the agent, so their table is not reachable from here.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/scrollback.hpp"

namespace corvane::app {

class SshState;
namespace console {
class ConsoleState;
}

// How long a listing or snapshot waits for a session table that another task
// holds. The tables are held for one lookup at a time, so a busy table is
// free again almost at once; reporting it as empty would tell the agent that
// open sessions do not exist.
inline constexpr auto agent_table_patience = std::chrono::milliseconds(200);

class SshScrollbackSource final : public agent::ScrollbackSource {
public:
    explicit SshScrollbackSource(std::shared_ptr<const SshState> ssh) : m_ssh(std::move(ssh)) {}
    std::optional<agent::ScrollbackSnapshot> snapshot(std::string_view session_id) const override;
    std::vector<agent::SessionMeta> list() const override;

private:
    std::shared_ptr<const SshState> m_ssh;
};

class ConsoleScrollbackSource final : public agent::ScrollbackSource {
public:
    explicit ConsoleScrollbackSource(std::shared_ptr<const console::ConsoleState> consoles)
        : m_consoles(std::move(consoles)) {}
    std::optional<agent::ScrollbackSnapshot> snapshot(std::string_view session_id) const override;
    std::vector<agent::SessionMeta> list() const override;

private:
    std::shared_ptr<const console::ConsoleState> m_consoles;
};

// SSH first, then consoles, then API sessions (when a source for them is
// given); one list, sorted by session id bytes.
class UnifiedScrollbackSource final : public agent::ScrollbackSource {
public:
    UnifiedScrollbackSource(SshScrollbackSource ssh, ConsoleScrollbackSource consoles,
                            std::shared_ptr<const agent::ScrollbackSource> api = nullptr)
        : m_ssh(std::move(ssh)), m_consoles(std::move(consoles)), m_api(std::move(api)) {}
    std::optional<agent::ScrollbackSnapshot> snapshot(std::string_view session_id) const override;
    std::vector<agent::SessionMeta> list() const override;

private:
    SshScrollbackSource m_ssh;
    ConsoleScrollbackSource m_consoles;
    std::shared_ptr<const agent::ScrollbackSource> m_api;
};

// The source the agent chat hands to the agent; `api` lists the open API sessions.
std::shared_ptr<const agent::ScrollbackSource> make_agent_scrollback_source(
    std::shared_ptr<const SshState> ssh, std::shared_ptr<const console::ConsoleState> consoles,
    std::shared_ptr<const agent::ScrollbackSource> api = nullptr);

}  // namespace corvane::app
