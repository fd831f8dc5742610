/*
 * Turns the `local_models` table of the configuration file and two environment variables into
 * usable settings, and writes changed settings back. Reading is lenient: a value that is absent or
 * refused gives way to a fallback, a bad endpoint is dropped, and at most one warning is kept.
 * Setting is strict: the first bad value returns an error before the file is touched. Both
 * directions share the same validators, so what the setter accepts is also accepted on the next
 * read. Nothing is cached here, so every resolve loads the file again, and the coroutines at the
 * end move that blocking work through rt::spawn_blocking.
 */
#include "app/settings/local_models.hpp"

#include <fmt/format.h>

#include "agent/llm/transport.hpp"
#include "app/ipc/json_reader.hpp"
#include "app/settings/config_file.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "rt/blocking.hpp"

namespace corvane::app::settings {

using agent::llm::loopback_violation;
using agent::llm::transport_violation;

namespace {

// Must itself pass keep_alive_is_valid, because resolve_local_models does not check the fallback
// again.
constexpr std::string_view default_keep_alive = "15m";

// Null both when the name is missing and when it holds something other than a table. The pointer
// leads into `doc`, which must outlive it.
const ConfigTable* local_models_table(const ConfigTable& doc) {
    const ConfigValue* v = config_find(doc, "local_models");
    return v ? v->as_inline_table() : nullptr;
}

std::optional<std::string> trimmed_string(const ConfigTable& t, std::string_view key) {
    const ConfigValue* v = config_find(t, key);
    if (!v || !v->as_string()) return std::nullopt;
    std::string_view s = core::trim_unicode_space(*v->as_string());
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

// A negative number or one above 32 bits counts as absent, not as out of range. So `num_ctx = -1`
// gives the default without a warning, while a value that fits goes on to the caller's limit
// check.
std::optional<std::uint32_t> u32_integer(const ConfigTable& t, std::string_view key) {
    const ConfigValue* value = config_find(t, key);
    if (!value || !value->as_integer()) return std::nullopt;
    const std::int64_t v = *value->as_integer();
    if (v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// An optional "+" and one or more decimal digits, within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so `n` is at most 4294967295 before the next multiplication
        // and the 64-bit sum cannot wrap, however long the text is. "+42" gives 42; "+" alone and
        // "4294967296" give nothing.
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

std::optional<LocalEndpointKind> kind_from_text(std::string_view s) {
    if (s == "ollama") return LocalEndpointKind::ollama;
    if (s == "openai_compat") return LocalEndpointKind::openai_compat;
    return std::nullopt;
}

// All five keys must be present with the right type, or the entry is dropped whole. Strings are
// taken untrimmed and other keys are ignored; lengths and ranges are left to validate_endpoint.
std::optional<LocalEndpoint> endpoint_from_toml(const ConfigValue& n) {
    const ConfigTable* t = n.as_inline_table();
    if (!t) return std::nullopt;
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        const ConfigValue* v = config_find(*t, key);
        if (!v || !v->as_string()) return std::nullopt;
        return *v->as_string();
    };
    auto id = text("id"), name = text("name"), kind = text("kind"), base_url = text("base_url");
    auto context_length = u32_integer(*t, "context_length");
    if (!id || !name || !kind || !base_url || !context_length) return std::nullopt;
    auto k = kind_from_text(*kind);
    if (!k) return std::nullopt;
    return LocalEndpoint{std::move(*id), std::move(*name), *k, std::move(*base_url), *context_length};
}

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx. "é" is C3 A9: C3 counts,
// A9 does not, so the result is 1.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// The reverse of kind_from_text. Any kind other than `ollama` comes out as "openai_compat", so a
// new kind needs a branch in both functions.
std::string_view kind_text(LocalEndpointKind kind) {
    return kind == LocalEndpointKind::ollama ? "ollama" : "openai_compat";
}

void to_json(Json& j, LocalEndpointKind kind) {
    j = std::string(kind_text(kind));
}

void to_json(Json& j, const LocalEndpoint& e) {
    j = Json{{"id", e.id},
             {"name", e.name},
             {"kind", kind_text(e.kind)},
             {"base_url", e.base_url},
             {"context_length", e.context_length}};
}

// The resolved turn_token_ceiling is not part of this JSON. `warning` is always present, as null
// when there is none.
void to_json(Json& j, const LocalModelsSettings& s) {
    const ResolvedLocalModels& r = s.resolved;
    j = Json{{"enabled", r.enabled},           {"base_url", r.base_url},
             {"num_ctx", r.num_ctx},           {"keep_alive", r.keep_alive},
             {"env_override", r.env_override}, {"warning", r.warning ? Json(*r.warning) : Json(nullptr)}};
}

// Fields are read in a fixed order and the first failure is returned, so the error names one
// problem at a time. Only presence, type and kind are checked here; the limits belong to
// validate_endpoint.
std::expected<LocalEndpoint, std::string> LocalEndpoint::read_json(const JsonInput& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct LocalEndpoint"));
    const auto field = [&](std::string_view key) -> std::expected<const JsonInput*, std::string> {
        auto it = v.find(key);
        if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        return &*it;
    };
    const auto text = [&](std::string_view key) -> std::expected<std::string, std::string> {
        const auto* f = TRY(field(key));
        return ArgReader<std::string>::read(*f);
    };
    LocalEndpoint e;
    auto id = TRY(text("id"));
    auto name = TRY(text("name"));
    const auto kind = TRY(text("kind"));
    auto k = kind_from_text(kind);
    // `at` cannot miss here, since text("kind") has already found the field.
    if (!k) return std::unexpected(invalid_value(v.at("kind"), "`ollama` or `openai_compat`"));
    auto base_url = TRY(text("base_url"));
    const auto* cl = TRY(field("context_length"));
    const auto context_length = TRY(ArgReader<std::uint32_t>::read(*cl));
    return LocalEndpoint{std::move(id), std::move(name), *k, std::move(base_url), context_length};
}

ResolvedLocalModels resolve_local_models() {
    const auto env_url = env_nonblank("CORVANE_LOCAL_MODELS_URL");
    const auto env_ceiling = env_nonblank("CORVANE_TURN_TOKEN_CEILING");

    const auto doc = load_config(config_path());
    // `t` points into `doc`, so `doc` has to stay alive until the last value is read from it.
    const ConfigTable* t = doc ? local_models_table(*doc) : nullptr;
    std::optional<std::string> file_url, file_keep_alive;
    std::optional<std::uint32_t> file_num_ctx, file_ceiling;
    ResolvedLocalModels r;
    if (t) {
        if (const ConfigValue* e = config_find(*t, "enabled"); e && e->as_bool()) r.enabled = *e->as_bool();
        file_url = trimmed_string(*t, "base_url");
        file_keep_alive = trimmed_string(*t, "keep_alive");
        file_num_ctx = u32_integer(*t, "num_ctx");
        file_ceiling = u32_integer(*t, "turn_token_ceiling");
    }
    // Only the first warning is kept, so the order of the checks below decides which one is
    // reported: address, num_ctx, keep_alive, then ceiling. Later fallbacks still take effect
    // without being mentioned.
    const auto warn = [&](std::string text) {
        if (!r.warning) r.warning = std::move(text);
    };

    r.env_override = env_url.has_value();
    // The variable wins over the file. If its address is refused below, the built-in default is
    // used, not the file's address.
    r.base_url = env_url ? *env_url : file_url.value_or(std::string(default_local_models_url));
    if (auto violation = loopback_violation(r.base_url)) {
        warn(fmt::format("ignoring configured local-models URL: {}", *violation));
        r.base_url = default_local_models_url;
    }

    r.num_ctx = file_num_ctx.value_or(num_ctx_default);
    if (r.num_ctx < num_ctx_min || r.num_ctx > num_ctx_max) {
        warn(fmt::format("ignoring configured num_ctx {} (allowed {}–{})", r.num_ctx, num_ctx_min,
                         num_ctx_max));
        r.num_ctx = num_ctx_default;
    }

    r.keep_alive = file_keep_alive.value_or(std::string(default_keep_alive));
    if (!keep_alive_is_valid(r.keep_alive)) {
        warn(fmt::format("ignoring configured keep_alive `{}`", r.keep_alive));
        r.keep_alive = default_keep_alive;
    }

    // The file's ceiling stands unless the variable parses. Text that parse_u32 refuses leaves the
    // file's value in force with a warning, but a parsed number outside the limits replaces it and
    // then falls to the default.
    std::optional<std::uint32_t> ceiling = file_ceiling;
    if (env_ceiling) {
        if (auto n = parse_u32(*env_ceiling))
            ceiling = n;
        else
            warn(fmt::format("ignoring CORVANE_TURN_TOKEN_CEILING `{}` (not a number)", *env_ceiling));
    }
    r.turn_token_ceiling = ceiling.value_or(turn_ceiling_default);
    if (r.turn_token_ceiling < turn_ceiling_min || r.turn_token_ceiling > turn_ceiling_max) {
        warn(fmt::format("ignoring configured turn_token_ceiling {} (allowed {}–{})", r.turn_token_ceiling,
                         turn_ceiling_min, turn_ceiling_max));
        r.turn_token_ceiling = turn_ceiling_default;
    }
    return r;
}

// Entries keep the file's order, and of several with the same id the first valid one wins.
std::vector<LocalEndpoint> local_endpoints_of(const ConfigTable& doc) {
    std::vector<LocalEndpoint> out;
    const ConfigTable* t = local_models_table(doc);
    const ConfigValue* n = t ? config_find(*t, "endpoints") : nullptr;
    const ConfigValue::Array* a = n ? n->as_array() : nullptr;
    if (!a) return out;
    for (const ConfigValue& element : *a) {
        // The limit counts accepted entries, so refused or duplicate ones do not use up a place.
        if (out.size() == max_local_endpoints) break;
        auto e = endpoint_from_toml(element);
        // Validated on reading too, because the file can hold entries that no setter has checked.
        if (!e || !validate_endpoint(*e)) continue;
        bool taken = false;
        for (const auto& other : out) taken = taken || other.id == e->id;
        if (!taken) out.push_back(std::move(*e));
    }
    return out;
}

std::vector<LocalEndpoint> resolve_local_endpoints() {
    const auto doc = load_config(config_path());
    return doc ? local_endpoints_of(*doc) : std::vector<LocalEndpoint>{};
}

// Surrounding white space is ignored here, so a caller that stores the text must trim its own
// copy. "15m" passes as digits plus a unit; "m" is too short, "30" has no unit, and "-5m" fails on
// the minus sign.
bool keep_alive_is_valid(std::string_view text) {
    text = core::trim_unicode_space(text);
    if (text == "-1" || text == "0") return true;
    if (text.size() < 2) return false;
    const char unit = text.back();
    if (unit != 's' && unit != 'm' && unit != 'h') return false;
    for (char c : text.substr(0, text.size() - 1))
        if (c < '0' || c > '9') return false;
    return true;
}

std::expected<void, std::string> validate_endpoint(const LocalEndpoint& e) {
    const auto id_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    // The empty test comes first because front() on an empty string is undefined. Bytes equal
    // characters here, as only ASCII passes the loop below. "a-" is accepted, "-a" is not.
    bool id_ok = !e.id.empty() && e.id.size() <= 32 && e.id.front() != '-';
    for (char c : e.id) id_ok = id_ok && id_char(c);
    if (!id_ok)
        return std::unexpected(
            std::string("endpoint id must be 1–32 chars of a-z, 0-9, or '-' (starting alphanumeric)"));
    // Measured without surrounding white space, though the name itself is left as given.
    const std::size_t name_length = code_points(core::trim_unicode_space(e.name));
    if (name_length < 1 || name_length > 64)
        return std::unexpected(std::string("endpoint name must be 1–64 characters"));
    if (auto violation = transport_violation(e.base_url)) return std::unexpected(std::move(*violation));
    if (e.context_length < context_length_min || e.context_length > context_length_max)
        return std::unexpected(
            fmt::format("context_length must be between {} and {}", context_length_min, context_length_max));
    return {};
}

// The four keys land in one replace, and the other keys of the table, such as `endpoints` and
// `turn_token_ceiling`, are kept. Values are stored as given, so the caller checks them first.
std::expected<void, std::string> write_local_models_at(const std::filesystem::path& path, bool enabled,
                                                       const std::string& base_url, std::uint32_t num_ctx,
                                                       const std::string& keep_alive) {
    return update_config_at(path, [&](ConfigTable& doc) -> std::expected<void, std::string> {
        if (ConfigTable* t = config_section(doc, "local_models")) {
            config_put(*t, "enabled", ConfigValue(enabled));
            config_put(*t, "base_url", ConfigValue(base_url));
            config_put(*t, "num_ctx", ConfigValue(static_cast<std::int64_t>(num_ctx)));
            config_put(*t, "keep_alive", ConfigValue(keep_alive));
        }
        return {};
    });
}

// Works on a parsed document, so it can be combined with other edits in one update_config_at call.
// The given list replaces the whole stored array, and an empty list removes the key. Entries are
// not validated here; local_endpoints_of drops bad ones when reading.
void store_local_endpoints(ConfigTable& doc, const std::vector<LocalEndpoint>& endpoints) {
    ConfigTable* t = config_section(doc, "local_models");
    if (!t) return;
    if (endpoints.empty()) {
        config_erase(*t, "endpoints");
        return;
    }
    ConfigValue::Array list;
    for (const auto& e : endpoints)
        list.emplace_back(
            ConfigTable{{"base_url", ConfigValue(e.base_url)},
                        {"context_length", ConfigValue(static_cast<std::int64_t>(e.context_length))},
                        {"id", ConfigValue(e.id)},
                        {"kind", ConfigValue(kind_text(e.kind))},
                        {"name", ConfigValue(e.name)}});
    config_put(*t, "endpoints", ConfigValue(std::move(list)));
}

std::expected<void, std::string> write_local_endpoints(const std::vector<LocalEndpoint>& endpoints) {
    return update_config_at(config_path(), [&](ConfigTable& doc) -> std::expected<void, std::string> {
        store_local_endpoints(doc, endpoints);
        return {};
    });
}

asio::awaitable<LocalModelsSettings> get_local_models_settings() {
    co_return co_await rt::spawn_blocking([] { return LocalModelsSettings{resolve_local_models()}; });
}

asio::awaitable<std::expected<void, std::string>> set_local_models_settings(
    bool enabled, std::optional<std::string> base_url, std::uint32_t num_ctx, std::string keep_alive) {
    // An absent or blank address becomes the default, which is then written to the file
    // explicitly. While CORVANE_LOCAL_MODELS_URL is set, the stored address has no effect on what
    // is resolved.
    std::string url(base_url ? core::trim_unicode_space(*base_url) : std::string_view{});
    if (url.empty()) url = default_local_models_url;
    if (auto violation = loopback_violation(url)) co_return std::unexpected(std::move(*violation));
    if (num_ctx < num_ctx_min || num_ctx > num_ctx_max)
        co_return std::unexpected(fmt::format("num_ctx must be between {} and {}", num_ctx_min, num_ctx_max));
    const std::string trimmed_keep_alive(core::trim_unicode_space(keep_alive));
    if (!keep_alive_is_valid(trimmed_keep_alive))
        co_return std::unexpected(std::string("keep_alive must look like 30s / 15m / 1h, or 0 / -1"));
    // The job holds its own copies and looks up the path itself, so the file work runs inside
    // spawn_blocking.
    auto write = [enabled, url, num_ctx, trimmed_keep_alive] {
        return write_local_models_at(config_path(), enabled, url, num_ctx, trimmed_keep_alive);
    };
    co_return co_await rt::spawn_blocking(std::move(write));
}

}  // namespace corvane::app::settings
