#pragma once

// Executes one tool call for the agent loop. Shared between the chat, the
// conversation and the loop, and called from any runtime thread; the loop
// drops an operation unfinished when the turn is cancelled.

#include <expected>

#include <asio/awaitable.hpp>

#include "agent/error.hpp"
#include "agent/tools.hpp"

namespace corvane::agent {

class ToolDispatcher {
public:
    virtual ~ToolDispatcher() = default;
    virtual asio::awaitable<std::expected<ToolResult, AgentError>> dispatch(ToolCall call) = 0;
};

}  // namespace corvane::agent
