#pragma once

// Edits of the live inventory document that leave the rest of the user's file
// alone: comments, blank lines, key order, quoting and layout outside the entry
// being changed stay byte for byte. Each operation tests its preconditions,
// makes the smallest change, then re-validates the rendered text the way a
// load does, so an edit never leaves a document that would fail to load
// (under a RevalidationScope, reading again only what changed).
//
// Operations change the document in place even when re-validation fails after
// the change; restoring it is the caller's job (mutate_and_persist). The
// _no_revalidate forms serve batches, which validate once at the end. Nothing
// here is thread-safe: callers hold the inventory's write lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/inventory/errors.hpp"
#include "core/inventory/loader.hpp"
#include "core/inventory/types.hpp"
#include "toml_edit/document.hpp"

namespace corvane::core::inventory::mutator {

using Result = std::expected<void, InventoryError>;
using toml_edit::Document;

// ---- table writers: keys in file order, absent and default values left out ----

toml_edit::Table build_device_table(const Device& device);
toml_edit::Table build_auth_profile_table(const AuthProfile& profile);
toml_edit::Value build_secret_inline(const SecretRef& ref);
toml_edit::Table build_api_session_table(const ApiSession& session);
// A device entry as the editor writes one at the end of the device array:
// header, then one `key = value` line per key, unindented, each value in the
// editor's own spelling.
void append_device_entry(std::string& out, const Device& device, std::string_view newline);
// Whether the editor would take the device's values: it refuses a string that
// is not UTF-8, with a refusal of its own that a batch then gives too.
bool device_values_writable(const Device& device);

// ---- whole-document checks ----

// `device`, `auth`, `groups`, `api_session` in that order: the first one present
// in a form the editor cannot change gives inline_toml_form.
Result ensure_editable_shapes(Document& doc);
// Renders and runs the full validation of a load, named "<inventory>",
// the size limit included.
Result revalidate(const Document& doc);
// The same for a text already rendered.
Result revalidate_text(std::string text);

// What revalidate last passed on this thread: the text and its typed records,
// with the document and its edit generation when it came from revalidate.
// The live inventory takes them after an edit, so that it reads no document
// twice; taking empties the slot.
struct Revalidated {
    std::string text;
    InventoryFile file;
    const Document* document = nullptr;
    std::uint64_t generation = 0;
};
std::optional<Revalidated> take_revalidated();

// While a scope lives on this thread, revalidate(document) checks the text it
// renders with validate_edited against `records`, which must be what the
// document was last validated as when the scope begins (and `text`, when
// given, what it rendered to): only what changed since is read again. Scopes
// nest; the innermost one applies.
class RevalidationScope {
public:
    RevalidationScope(Document& document, const InventoryFile& records,
                      std::optional<std::string_view> text = std::nullopt);
    ~RevalidationScope();
    RevalidationScope(const RevalidationScope&) = delete;
    RevalidationScope& operator=(const RevalidationScope&) = delete;

    // A device entry just written from `record` (the document's generation
    // now): the re-validation takes the record instead of reading it back.
    void note_added(const toml_edit::TableRef& entry, const Device& record);
    const Document* document() const noexcept { return m_document; }

private:
    // After the document was replaced: its entries are no longer those of the records.
    void forget_baseline();
    friend Result add_devices(Document& doc, std::span<const Device> devices);
    Document* m_document;
    std::optional<RecordBaseline> m_baseline;
    RevalidationScope* m_outer;
    friend Result revalidate(const Document& doc);
};

// ---- devices ----

// What an edit checks of a device on its own, before the rest of the
// inventory: a host that is not blank, every text on one line, no jump
// through itself. An import's preview marks the rows this refuses.
Result check_device_fields(const Device& device);

Result add_device(Document& doc, const Device& device);
Result add_device_no_revalidate(Document& doc, const Device& device);
// Many at once, each checked as add_device_no_revalidate checks it, against the
// file and the ones before it; the ids are looked up in one set rather than by a
// scan of the file per device.
Result add_devices_no_revalidate(Document& doc, std::span<const Device> devices);
// The batch whole or not at all: each device checked as add_devices_no_revalidate
// checks it, then the whole document re-validated once. After the first entry
// (written by the editor, which places it) the entries are written as text,
// and the document kept is the parse of the text validated.
Result add_devices(Document& doc, std::span<const Device> devices);
Result update_device(Document& doc, std::string_view current_id, const Device& device);
Result update_device_no_revalidate(Document& doc, std::string_view current_id, const Device& device);
Result delete_device(Document& doc, std::string_view id);
Result delete_device_no_revalidate(Document& doc, std::string_view id);

// ---- reference queries, in document order ----

// Devices whose jump_via names `id` (a device naming itself does not count).
std::vector<std::string> jump_referents(Document& doc, std::string_view id);
// Devices whose auth names the profile.
std::vector<std::string> auth_referents(Document& doc, std::string_view profile);
// The text elements of the top-level groups array.
std::vector<std::string> group_registry_entries(Document& doc);

// ---- auth profiles ----

Result add_auth_profile(Document& doc, std::string_view name, const AuthProfile& profile);
Result add_auth_profile_no_revalidate(Document& doc, std::string_view name, const AuthProfile& profile);
Result update_auth_profile(Document& doc, std::string_view name, const AuthProfile& profile);
Result delete_auth_profile(Document& doc, std::string_view name);

// ---- API sessions ----

Result add_api_session(Document& doc, const ApiSession& session);
// The stored certificate pin survives: only set_api_session_pin changes it.
Result update_api_session(Document& doc, std::string_view current_id, const ApiSession& session);
Result delete_api_session(Document& doc, std::string_view id);
Result set_api_session_pin(Document& doc, std::string_view id, const std::optional<std::string>& pin);

// ---- group paths ----

// Trims white space, then "/", then white space at both ends; refuses an empty
// result or an empty or blank segment, quoting the input as given.
std::expected<std::string, InventoryError> validate_group_path(std::string_view input);
Result set_device_group(Document& doc, std::string_view id, const std::optional<std::string>& group);
Result add_group(Document& doc, std::string_view path);
// Devices and subgroups of the group move up one level.
Result delete_group(Document& doc, std::string_view path);
Result rename_group(Document& doc, std::string_view old_path, std::string_view new_path);
// Moves every device group and registry entry at or below `from` to `to` (an
// empty `to` moves them to the top); then re-validates.
Result rewrite_group_paths(Document& doc, std::string_view from, std::string_view to);

}  // namespace corvane::core::inventory::mutator
