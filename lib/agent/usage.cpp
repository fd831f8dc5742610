/*
 * Prices a model by its id and turns a turn's token counts into micro-dollars. A lookup in a small
 * fixed table yields a ModelPrice, and the cost function works from that value alone, so a price
 * built elsewhere would serve as well. Arithmetic clamps at the top of the 64-bit range, so a huge
 * count gives a huge cost, not a small wrapped one.
 */
#include "agent/usage.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace corvane::agent {

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

struct PriceRow {
    std::string_view key;
    std::uint64_t input_per_mtok;
    std::uint64_t output_per_mtok;
};

// First match wins, so "opus" beats "gpt" in an id that holds both.
constexpr std::array<PriceRow, 7> price_rows{{
    {"opus", 5000000, 25000000},
    {"sonnet", 2000000, 10000000},
    {"haiku", 2000000, 10000000},
    {"luna", 200000, 1200000},
    {"terra", 2000000, 12000000},
    {"gpt", 5000000, 30000000},
    {"openai", 5000000, 30000000},
}};
// An id that matches no row is charged at the same rates as "opus" instead of passing as free.
constexpr PriceRow fallback_row{"", 5000000, 25000000};

constexpr double cache_write = 1.25;
constexpr double cache_read = 0.1;

// Converting a NaN, negative or too large double to an integer is undefined in C++, so those cases
// are settled before the cast.
std::uint64_t to_u64_truncating(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    // 2^64 is exactly representable; anything at or above it does not fit.
    if (value >= 18446744073709551616.0) return max_u64;
    return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? max_u64 : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? max_u64 : out;
}

}  // namespace

ModelPrice pricing_for_model(std::string_view model_id) {
    // Tested before the table and on the id as given, so "ollama:gpt-x" is free although it
    // contains "gpt".
    if (model_id.starts_with("ollama:") || model_id.starts_with("endpoint:")) return ModelPrice{};
    std::string lowered(model_id);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    PriceRow row = fallback_row;
    for (const auto& candidate : price_rows) {
        if (lowered.find(candidate.key) != std::string::npos) {
            row = candidate;
            break;
        }
    }
    return ModelPrice{row.input_per_mtok, cache_write, cache_read, row.output_per_mtok};
}

std::uint64_t cost_microdollars(const ModelPrice& price, const llm::TokenUsage& usage) {
    const double input = static_cast<double>(price.input_per_mtok);
    const std::uint64_t write_per_mtok = to_u64_truncating(input * price.cache_write_multiplier);
    const std::uint64_t read_per_mtok = to_u64_truncating(input * price.cache_read_multiplier);
    // Dividing per term drops fractions early: 3 uncached tokens at 5000000 cost 15, while 1 token
    // at 200000 costs 0.
    const std::uint64_t terms[] = {
        saturating_mul(price.input_per_mtok, usage.input_uncached) / 1000000,
        saturating_mul(write_per_mtok, usage.input_cache_write) / 1000000,
        saturating_mul(read_per_mtok, usage.input_cache_read) / 1000000,
        saturating_mul(price.output_per_mtok, usage.output) / 1000000,
    };
    std::uint64_t total = 0;
    for (const auto term : terms) total = saturating_add(total, term);
    return total;
}

}  // namespace corvane::agent
