#pragma once

// The import preview: one proposed device per imported connection, the
// distinct logins they need and the reader's warnings. Built from a file's
// bytes without touching the inventory; collisions with existing devices are
// marked afterwards from the inventory's ids.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/import.hpp"
#include "core/json.hpp"

namespace corvane::core::import {

inline constexpr std::uint64_t max_import_file_bytes = 67108864;

struct ImportPreviewRow {
    std::string id;
    std::string host;
    std::uint16_t port = 22;
    std::optional<std::string> username;
    std::string vendor;
    std::optional<std::string> group;
    std::optional<std::string> jump_host;
    std::string identity_key;
    bool collides = false;
};

struct ImportIdentityMeta {
    std::string key;
    std::string login;
    std::uint64_t count = 0;
    std::string auth_kind;
    std::string suggested_backend;
    std::optional<std::string> key_path;
};

struct ImportPreview {
    std::vector<ImportPreviewRow> rows;
    std::vector<ImportIdentityMeta> identities;
    std::vector<std::string> warnings;

    // The reply's compact JSON text, keys in declared order.
    std::string json_text() const;
};
void to_json(Json& out, const ImportPreview& preview);

// Decodes, reads with the source's reader and analyses; no row collides yet.
std::expected<ImportPreview, ImportError> build_preview(ImportSource source, std::string_view bytes);

// Ids from sanitize_id(name, host); a repeated id gets "-2", "-3", … in file
// order, always built from the base.
std::vector<std::string> propose_ids(const std::vector<ImportedConnection>& connections);

// Marks the rows whose id names an existing device.
void mark_collisions(ImportPreview& preview, const std::function<bool(std::string_view)>& exists);

}  // namespace corvane::core::import
