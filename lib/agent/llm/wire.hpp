#pragma once

// Reading the model servers' JSON records: unknown members are ignored, a
// member given twice or of the wrong type makes the record unreadable, and
// JSON null stands for "absent" only where a member is optional.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace corvane::agent::llm::wire {

// Parses one JSON text, refusing repeated member names.
std::expected<JsonInput, std::string> parse(std::string_view text);

using Found = std::expected<const JsonInput*, std::string>;

// The member, or nullptr when it is missing (or null, when `null_is_absent`).
Found member(const JsonInput& object, std::string_view key, bool null_is_absent);

std::expected<std::optional<std::string>, std::string> optional_text(const JsonInput& object,
                                                                     std::string_view key);
std::expected<std::string, std::string> required_text(const JsonInput& object, std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const JsonInput& object,
                                                                      std::string_view key);
// Missing gives `fallback`; null is refused.
std::expected<std::uint64_t, std::string> defaulted_u64(const JsonInput& object, std::string_view key,
                                                        std::uint64_t fallback,
                                                        std::uint64_t max = UINT64_MAX);
std::expected<bool, std::string> defaulted_bool(const JsonInput& object, std::string_view key, bool fallback);

}  // namespace corvane::agent::llm::wire
