#pragma once

// The agent's API gate: GET only, and only inside the endpoint's base.

#include <string>
#include <string_view>
#include <variant>

#include "api/endpoint.hpp"

namespace corvane::api {

struct ApiAllow {
    http::Url url;
};
struct ApiDeny {
    std::string reason;
};
using ApiDecision = std::variant<ApiAllow, ApiDeny>;

inline constexpr std::string_view get_only_reason = "investigate-only: the agent may issue GET requests only";

// Pure: sends nothing. The method is compared without trimming.
ApiDecision evaluate_agent_get(const Endpoint& endpoint, std::string_view method, std::string_view path);

}  // namespace corvane::api
