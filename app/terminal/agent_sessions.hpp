#pragma once

// The agent's view of the open sessions: the terminal sessions it may see,
// read from the terminal table, and the API sessions, as agent rows and
// snapshots of their buffered output.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/scrollback.hpp"
#include "app/session/terminal_table.hpp"

namespace corvane::app {

// One list, sorted by session id bytes. Each call reads the terminal table
// once, without waiting on anyone's work: the table's holders never suspend.
class AgentSessionSource final : public agent::ScrollbackSource {
public:
    AgentSessionSource(std::shared_ptr<const TerminalTable> terminals,
                       std::shared_ptr<const agent::ScrollbackSource> api)
        : m_terminals(std::move(terminals)), m_api(std::move(api)) {}
    std::optional<agent::ScrollbackSnapshot> snapshot(std::string_view session_id) const override;
    std::vector<agent::SessionMeta> list() const override;

private:
    std::shared_ptr<const TerminalTable> m_terminals;
    // The open API sessions; none when null.
    std::shared_ptr<const agent::ScrollbackSource> m_api;
};

// The source the agent chat hands to the agent.
std::shared_ptr<const agent::ScrollbackSource> make_agent_scrollback_source(
    std::shared_ptr<const TerminalTable> terminals, std::shared_ptr<const agent::ScrollbackSource> api);

}  // namespace corvane::app
