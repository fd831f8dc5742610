#include "core/import/preview.hpp"

#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>

#include "core/json_text.hpp"

namespace corvane::core::import {

namespace {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::vector<std::string> propose_ids(const std::vector<ImportedConnection>& connections) {
    std::vector<std::string> ids;
    ids.reserve(connections.size());
    std::unordered_set<std::string, StringHash, std::equal_to<>> proposed;
    proposed.reserve(connections.size());
    // Where each base's suffix search goes on: every earlier candidate is taken
    // and the set only grows, so resuming gives the ids a search from 2 would,
    // without going over a base's copies again for every new one.
    std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> next_suffix;
    for (const auto& c : connections) {
        std::string base = sanitize_id(c.name, c.host);
        std::string id = base;
        if (proposed.contains(id)) {
            auto& n = next_suffix.try_emplace(base, 2).first->second;
            do {
                id = fmt::format("{}-{}", base, n++);
            } while (proposed.contains(id));
        }
        proposed.insert(id);
        ids.push_back(std::move(id));
    }
    return ids;
}

std::expected<ImportPreview, ImportError> build_preview(ImportSource source, std::string_view bytes) {
    const std::string text = decode_import_bytes(bytes);
    auto parsed = parse(source, text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));

    ImportPreview preview;
    for (auto& identity : analyze(parsed->connections)) {
        preview.identities.push_back(ImportIdentityMeta{
            std::move(identity.key), std::move(identity.login), identity.count,
            std::string(auth_label(identity.auth)), std::string(backend_tag(identity.suggested)),
            identity.key_path ? std::optional<std::string>(path_text(*identity.key_path)) : std::nullopt});
    }
    auto ids = propose_ids(parsed->connections);
    preview.rows.reserve(parsed->connections.size());
    for (std::size_t i = 0; i < parsed->connections.size(); ++i) {
        auto& c = parsed->connections[i];
        std::string key = identity_key(c);
        preview.rows.push_back(
            ImportPreviewRow{std::move(ids[i]), std::move(c.host), c.port, std::move(c.username),
                             c.vendor ? std::move(*c.vendor) : std::string("unknown"), std::move(c.group),
                             std::move(c.jump_host), std::move(key), false});
    }
    preview.warnings = std::move(parsed->warnings);
    return preview;
}

void mark_collisions(ImportPreview& preview, const std::function<bool(std::string_view)>& exists) {
    for (auto& row : preview.rows) row.collides = exists(row.id);
}

std::string ImportPreview::json_text() const {
    std::string out;
    out.reserve(rows.size() * 160 + identities.size() * 120 + 64);
    const auto field = [&out](std::string_view key_and_colon, const auto& value) {
        out += key_and_colon;
        append_json_value(out, value);
    };
    out += R"({"rows":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (i) out += ',';
        field(R"({"id":)", r.id);
        field(R"(,"host":)", r.host);
        field(R"(,"port":)", r.port);
        field(R"(,"username":)", r.username);
        field(R"(,"vendor":)", r.vendor);
        field(R"(,"group":)", r.group);
        field(R"(,"jump_host":)", r.jump_host);
        field(R"(,"identity_key":)", r.identity_key);
        field(R"(,"collides":)", r.collides);
        out += '}';
    }
    out += R"(],"identities":[)";
    for (std::size_t i = 0; i < identities.size(); ++i) {
        const auto& m = identities[i];
        if (i) out += ',';
        field(R"({"key":)", m.key);
        field(R"(,"login":)", m.login);
        field(R"(,"count":)", m.count);
        field(R"(,"auth_kind":)", m.auth_kind);
        field(R"(,"suggested_backend":)", m.suggested_backend);
        field(R"(,"key_path":)", m.key_path);
        out += '}';
    }
    out += R"(],"warnings":[)";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, warnings[i]);
    }
    out += "]}";
    return out;
}

void to_json(Json& out, const ImportPreview& preview) {
    // One writer for both forms: the tree is the text read back.
    out = Json::parse(preview.json_text());
}

}  // namespace corvane::core::import
