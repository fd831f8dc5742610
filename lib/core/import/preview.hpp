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
#include <unordered_map>
#include <vector>

#include "core/import/import.hpp"
#include "core/inventory/loader.hpp"
#include "core/json.hpp"

namespace corvane::core::import {

inline constexpr std::uint64_t max_import_file_bytes = 67108864;
// The fewest bytes one device takes in the inventory file as it is written
// (`[[device]]` and its id, host, vendor and auth lines, each value one
// character: 55 bytes).
inline constexpr std::size_t min_device_entry_bytes = 55;
// A preview never offers more devices than the inventory could hold: a file
// with more is refused before its rows are built.
inline constexpr std::size_t max_preview_rows = inventory::max_file_size / min_device_entry_bytes;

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
    // Why the inventory would refuse this row (a line break in its host, say);
    // such a row is offered unselected.
    std::optional<std::string> refused;
};

// The inventory's own check of a device made from these fields, with the
// user the row's login would carry; the refusal's text, or none.
std::optional<std::string> refusal_of(const inventory::Device& device,
                                      const std::optional<std::string>& user);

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

// The same proposal one connection at a time, in file order.
class IdProposer {
public:
    IdProposer();
    void reserve(std::size_t ids);
    std::string propose(std::string_view name, std::string_view host);

private:
    struct Entry {
        std::size_t offset;
        std::uint32_t size;
        std::uint32_t hash;
    };
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    bool contains(std::string_view id, std::size_t hash) const;
    void insert(std::string_view id, std::size_t hash);
    void rehash(std::size_t slots);

    // Every id so far, end to end: entries hold offsets, which stay valid as it
    // grows. A flat table of entry numbers finds them; a large import would
    // otherwise allocate once per id.
    std::string m_bytes;
    std::vector<Entry> m_entries;
    std::vector<std::uint32_t> m_slots;  // entry number + 1; 0 is a free slot
    // Where each base's suffix search goes on: every earlier candidate is taken
    // and the set only grows, so resuming gives the ids a search from 2 would,
    // without going over a base's copies again for every new one.
    std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> m_next_suffix;
};

// Marks the rows whose id names an existing device.
void mark_collisions(ImportPreview& preview, const std::function<bool(std::string_view)>& exists);

}  // namespace corvane::core::import
