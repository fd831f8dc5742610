/*
 * Turns a model server's JSON text into a value and reads typed members out of it, reporting a
 * failure as a message in the std::expected. A record goes through parse first; the typed readers
 * then take the object and a name and fetch the member through one shared lookup. That lookup
 * keeps three outcomes apart: an error for a value that is not an object, a null pointer for an
 * absent member, and a pointer into the caller's object for a found one.
 */
#include "agent/llm/wire.hpp"

#include <fmt/format.h>

#include "core/json_keys.hpp"

namespace corvane::agent::llm::wire {

std::expected<JsonInput, std::string> parse(std::string_view text) {
    core::CheckedJson parsed = core::parse_json_checked(text);
    if (!parsed.error.empty()) return std::unexpected(std::move(parsed.error));
    // Only the first repeated name is reported: {"a":1,"a":2} gives "duplicate field `a`".
    if (parsed.first_repeated)
        return std::unexpected(fmt::format("duplicate field `{}`", *parsed.first_repeated));
    return std::move(parsed.value);
}

// The pointer refers into `object`, so it must not outlive it. With `null_is_absent` false, a JSON
// null counts as found and the caller's type check then refuses it.
Found member(const JsonInput& object, std::string_view key, bool null_is_absent) {
    if (!object.is_object()) return std::unexpected(std::string("expected a JSON object"));
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    if (it->is_null() && null_is_absent) return nullptr;
    return &*it;
}

std::expected<std::optional<std::string>, std::string> optional_text(const JsonInput& object,
                                                                     std::string_view key) {
    auto m = member(object, key, true);
    if (!m) return std::unexpected(m.error());
    // `!m` above means an error, `!*m` an absent member; the error must be ruled out before `*m`
    // is read.
    if (!*m) return std::nullopt;
    if (!(*m)->is_string())
        return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    return (*m)->get<std::string>();
}

std::expected<std::string, std::string> required_text(const JsonInput& object, std::string_view key) {
    auto m = member(object, key, false);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!(*m)->is_string())
        return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    return (*m)->get<std::string>();
}

namespace {
std::expected<std::uint64_t, std::string> as_u64(const JsonInput& v, std::string_view key,
                                                 std::uint64_t max) {
    // The type is tested before the value is read. -1 and 2.0 are refused as not unsigned; `max`
    // is inclusive, so with 10 a 10 passes and an 11 does not.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
        return std::unexpected(fmt::format("invalid value for `{}`: expected an unsigned integer", key));
    return v.get<std::uint64_t>();
}
}  // namespace

std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const JsonInput& object,
                                                                      std::string_view key) {
    auto m = member(object, key, true);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::nullopt;
    auto v = as_u64(**m, key, UINT64_MAX);
    if (!v) return std::unexpected(v.error());
    return *v;
}

std::expected<std::uint64_t, std::string> defaulted_u64(const JsonInput& object, std::string_view key,
                                                        std::uint64_t fallback, std::uint64_t max) {
    auto m = member(object, key, false);
    if (!m) return std::unexpected(m.error());
    // The fallback is returned as given, without a comparison with `max`.
    if (!*m) return fallback;
    return as_u64(**m, key, max);
}

std::expected<bool, std::string> defaulted_bool(const JsonInput& object, std::string_view key,
                                                bool fallback) {
    auto m = member(object, key, false);
    if (!m) return std::unexpected(m.error());
    if (!*m) return fallback;
    if (!(*m)->is_boolean())
        return std::unexpected(fmt::format("invalid type for `{}`: expected a boolean", key));
    return (*m)->get<bool>();
}

}  // namespace corvane::agent::llm::wire
