#pragma once

// The definitions of the agent's six tools as every model request offers
// them: name, description and the JSON Schema of the input.

#include <vector>

#include "agent/llm/llm.hpp"

namespace corvane::agent {

// The six tools in their fixed order; each input schema's objects hold their
// members sorted by name. Built afresh on every call, always equal.
std::vector<llm::ToolSchema> standard_tool_schemas();

}  // namespace corvane::agent
