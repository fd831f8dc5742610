#pragma once

// The agent's read-only calls to a controller's HTTP API.

#include <expected>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "agent/error.hpp"

namespace corvane::app::approval {

namespace api_gate {
struct Allowed {};
struct Refused {
    std::string reason;
};
struct SessionNotFound {};
}  // namespace api_gate
using ApiGateOutcome = std::variant<api_gate::Allowed, api_gate::Refused, api_gate::SessionNotFound>;

class ApiExecutor {
public:
    virtual ~ApiExecutor() = default;
    virtual asio::awaitable<ApiGateOutcome> gate(std::string session_id, std::string path) = 0;
    // The response text, neither redacted nor capped.
    virtual asio::awaitable<std::expected<std::string, agent::AgentError>> run_get(std::string session_id,
                                                                                   std::string path) = 0;
};

}  // namespace corvane::app::approval
