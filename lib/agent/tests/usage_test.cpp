#include "agent/usage.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace corvane::agent {
namespace {

using llm::TokenUsage;

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t mtok = 1000000;

TEST(Pricing, CostOfUsageByModelId) {
    struct Case {
        std::string model;
        TokenUsage usage;
        std::uint64_t cost;
    };
    const Case cases[] = {
        // Row keys, found anywhere in the id and in any case.
        {"claude-opus-4", {mtok, 0, 0, mtok}, 5000000 + 25000000},
        {"Claude-OPUS", {mtok, 0, 0, 0}, 5000000},
        {"claude-sonnet-4", {mtok, 0, 0, mtok}, 2000000 + 10000000},
        {"claude-haiku", {mtok, 0, 0, mtok}, 2000000 + 10000000},
        {"luna-mini", {mtok, 0, 0, mtok}, 200000 + 1200000},
        {"terra-1", {mtok, 0, 0, mtok}, 2000000 + 12000000},
        {"gpt-5", {mtok, 0, 0, mtok}, 5000000 + 30000000},
        {"OpenAI/o3", {mtok, 0, 0, mtok}, 5000000 + 30000000},
        // The first row wins: "opus" comes before "gpt".
        {"gpt-opus", {0, 0, 0, mtok}, 25000000},
        // Anything else, the empty id too, is priced by the last row.
        {"mystery-model", {mtok, 0, 0, mtok}, 5000000 + 25000000},
        {"", {0, 0, 0, mtok}, 25000000},
        // Cache writes cost 1.25 times the input price, cache reads 0.1 times.
        {"claude-opus", {0, mtok, 0, 0}, 6250000},
        {"claude-opus", {0, 0, mtok, 0}, 500000},
        {"luna", {0, mtok, mtok, 0}, 250000 + 20000},
        {"claude-sonnet", {0, 2 * mtok, 10 * mtok, 0}, 5000000 + 2000000},
        // Local and configured endpoints are free, whatever key they contain.
        {"ollama:llama3", {mtok, mtok, mtok, mtok}, 0},
        {"endpoint:lab/opus-clone", {mtok, mtok, mtok, mtok}, 0},
        {"ollama:", {max_u64, max_u64, max_u64, max_u64}, 0},
        // The prefix test is case-sensitive: this one is priced by its key.
        {"OLLAMA:gpt-oss", {0, 0, 0, mtok}, 30000000},
        {"ollama-opus", {0, 0, 0, mtok}, 25000000},
        // Each term is rounded down on its own.
        {"luna", {999999, 0, 0, 0}, 199999},
        {"luna", {4, 0, 0, 0}, 0},
        {"claude-opus", {0, 0, 1, 0}, 0},
        {"luna", {4, 3, 45, 0}, 0},
        // A saturated product, not a wrapped one.
        {"claude-opus", {0, 0, 0, max_u64}, max_u64 / mtok},
        {"claude-opus", {max_u64, 0, 0, max_u64}, 2 * (max_u64 / mtok)},
        {"claude-opus", {max_u64, max_u64, max_u64, max_u64}, 4 * (max_u64 / mtok)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(cost_microdollars(pricing_for_model(c.model), c.usage), c.cost);
    }
}

TEST(Pricing, LocalModelsHaveZeroPricesIncludingMultipliers) {
    EXPECT_EQ(pricing_for_model("ollama:opus"), ModelPrice{});
    EXPECT_EQ(pricing_for_model("claude-opus"), (ModelPrice{5000000, 1.25, 0.1, 25000000}));
}

TEST(Pricing, SaturatedTermYieldsItsQuotient) {
    EXPECT_EQ(max_u64 / mtok, 18446744073709u);
}

}  // namespace
}  // namespace corvane::agent
