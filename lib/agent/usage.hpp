#pragma once

// What a model costs: built-in prices by model id, and the cost of a turn's
// token usage in micro-dollars.

#include <cstdint>
#include <string_view>

#include "agent/llm/llm.hpp"

namespace corvane::agent {

struct ModelPrice {
    // Micro-dollars per million tokens.
    std::uint64_t input_per_mtok = 0;
    double cache_write_multiplier = 0;
    double cache_read_multiplier = 0;
    std::uint64_t output_per_mtok = 0;
    friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
};

// Local ("ollama:") and user-configured ("endpoint:") models cost nothing;
// any other id is priced by the first key it contains, case-insensitively.
ModelPrice pricing_for_model(std::string_view model_id);

// Micro-dollars, each of the four terms rounded down on its own; products
// saturate instead of wrapping.
std::uint64_t cost_microdollars(const ModelPrice& price, const llm::TokenUsage& usage);

}  // namespace corvane::agent
