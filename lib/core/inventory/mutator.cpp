/*
 * Edits an inventory held as a format-preserving TOML document. An edit checks the shape of the
 * top-level entries, then ids and references, changes the document through the TOML editor and,
 * unless its name ends in no_revalidate, finishes by validating the whole rendered text. The text
 * and records so validated wait in a thread-local slot until take_revalidated empties it, so they
 * are collected on the thread that made the edit. An open RevalidationScope, found through another
 * thread-local, lets the validation take over records already known. A change made before a
 * failing step stays in the document, as nothing here rolls it back.
 */
#include "core/inventory/mutator.hpp"

#include <algorithm>
#include <span>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/inventory/loader.hpp"
#include "core/one_line.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"

namespace corvane::core::inventory::mutator {

using toml_edit::ArrayOfTablesRef;
using toml_edit::Entry;
using toml_edit::Table;
using toml_edit::TableRef;
using toml_edit::Value;

namespace {

// Editor errors never come from a well-formed document; an edit that fails
// anyway is a fault of the editor, reported rather than ignored.
InventoryError edit_fault(const toml_edit::EditError& e) {
    return InventoryError::parse(std::string(revalidation_source), 0, e.message());
}

// Turns an editor result into one with an InventoryError, so that TRY can be used on editor calls
// in functions that return inventory errors. A void result has no value to move out and needs its
// own branch.
template <class T>
std::expected<T, InventoryError> edited(std::expected<T, toml_edit::EditError> r) {
    if (!r) return std::unexpected(edit_fault(r.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

// An absent key gives none, and none compares unequal to every text, so callers can compare the
// result with an id directly.
std::optional<std::string> text_of(const TableRef& table, std::string_view key) {
    auto v = table.value(key);
    if (!v) return std::nullopt;
    return v->as_string();
}

// The device tables in order; none when `device` is absent or not an array of tables.
std::optional<ArrayOfTablesRef> array_of_tables(Document& doc, std::string_view key) {
    auto item = doc.root().get(key);
    if (!item) return std::nullopt;
    return item->as_array_of_tables();
}

// Looks without creating, unlike auth_table_mut, so a check that fails leaves no empty auth table
// behind.
std::optional<TableRef> auth_table(Document& doc) {
    auto item = doc.root().get("auth");
    if (!item) return std::nullopt;
    return item->as_table();
}

// A linear scan in file order in which the first match wins; an entry without an id is passed
// over. The index holds only until the array is next changed.
std::optional<std::size_t> find_index(Document& doc, std::string_view key, std::string_view id) {
    auto entries = array_of_tables(doc, key);
    if (!entries) return std::nullopt;
    for (std::size_t i = 0; i < entries->size(); ++i)
        if (text_of(*entries->at(i), "id") == id) return i;
    return std::nullopt;
}

std::optional<std::size_t> find_device_index(Document& doc, std::string_view id) {
    return find_index(doc, "device", id);
}

std::optional<std::size_t> find_api_session_index(Document& doc, std::string_view id) {
    return find_index(doc, "api_session", id);
}

// Whether an entry other than the one at `index` already has `id`.
bool id_taken_elsewhere(Document& doc, std::string_view key, std::string_view id, std::size_t index) {
    // find_index gives the first match only. That is enough because callers ask only when the new
    // id differs from the one the entry at `index` has now, so a match must be another entry.
    auto other = find_index(doc, key, id);
    return other && *other != index;
}

// Creates the array when it is missing, which changes the document, so the add functions call it
// only after their checks have passed.
std::expected<ArrayOfTablesRef, InventoryError> device_array_mut(Document& doc) {
    return edited(doc.root().get_or_insert_array_of_tables("device"));
}

std::expected<ArrayOfTablesRef, InventoryError> api_session_array_mut(Document& doc) {
    return edited(doc.root().get_or_insert_array_of_tables("api_session"));
}

std::expected<TableRef, InventoryError> auth_table_mut(Document& doc) {
    return edited(doc.root().get_or_insert_table("auth"));
}

bool is_blank(std::string_view text) {
    return trim_unicode_space(text).empty();
}

// Names and labels end up in one-line places (the agent's instructions, logs,
// the device list): a line break or a reordering control there could forge
// what follows, so an edit refuses them wherever they stand.
Result check_one_line(std::string_view what, std::string_view text) {
    if (auto c = first_line_breaking_character(text))
        return std::unexpected(InventoryError::unsafe_text(std::string(what), text, *c));
    return {};
}

// The labelled texts of a record, in table order, each one line. The
// field's label is written only for a refusal: an import checks thousands of
// devices that pass.
template <class Table, class Rec>
Result check_record_texts(std::string_view noun, const Rec& rec) {
    // The id comes first and under its own label, because the messages for the other fields quote
    // it.
    if (auto c = first_line_breaking_character(rec.id))
        return std::unexpected(InventoryError::unsafe_text(fmt::format("{} id", noun), rec.id, *c));
    const auto line = [&](std::string_view what, std::string_view text) -> Result {
        const auto c = first_line_breaking_character(text);
        if (!c) return {};
        return std::unexpected(InventoryError::unsafe_text(
            fmt::format("{} of {} '{}'", what, noun, escape_line_breaking(rec.id)), text, *c));
    };
    // for_each_row cannot be left early, so the first failure is kept here and the rows after it
    // return at once. Rows without a label are not checked.
    Result checked;
    for_each_row<Table>([&](const auto& field) {
        if (field.label.empty() || !checked) return;
        // The member's type picks the check at compile time. A type with no branch below, such as
        // a number, passes unchecked, so a new kind of text field needs a branch of its own.
        const auto& value = rec.*field.member;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Vendor>) {
            checked = line(field.label, value.tag());
        } else if constexpr (std::is_same_v<T, std::string>) {
            checked = line(field.label, value);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            // An optional text that is not set has nothing to check.
            if (value) checked = line(field.label, *value);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            for (const auto& item : value)
                if (checked) checked = line(field.label, item);
        }
    });
    return checked;
}

Result check_device_texts(const Device& device) {
    return check_record_texts<DeviceTable<Vendor>>("device", device);
}

Result check_api_session_texts(const ApiSession& session) {
    return check_record_texts<ApiSessionTable>("api session", session);
}

// The device's own checks shared by add and update: its texts are one line,
// its profile exists and it does not jump through itself.
Result check_device_references(Document& doc, const Device& device) {
    // A document with no auth table refuses every device. Whether jump_via names an existing
    // device is not asked here but left to the validation of the whole document, so a device in a
    // batch may jump through one that is added after it.
    auto auth = auth_table(doc);
    if (!auth || !auth->contains(device.auth))
        return std::unexpected(InventoryError::unknown_auth_profile(device.id, device.auth));
    return check_device_fields(device);
}

// Strips the ends only: "/a//b/" becomes "a//b" and "///" becomes empty. The result is a view into
// the caller's text and must not outlive it.
std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// The new name of group `g` when `from` moves to `to`; none when `g` is outside it.
std::optional<std::string> moved_group(std::string_view g, std::string_view from, std::string_view to) {
    // The group itself takes the new name. With an empty `to` the result is an empty string, which
    // callers treat as having no group; none would mean that the group is not affected.
    if (g == from) return std::string(to);
    // The slash test keeps siblings apart: with `from` "site/lab", the group "site/lab/r1" is
    // inside but "site/lab2" is not.
    if (g.size() > from.size() && g.starts_with(from) && g[from.size()] == '/') {
        std::string_view rest = g.substr(from.size() + 1);
        // With `from` "site/lab" and an empty `to`, "site/lab/r1" becomes "r1"; joining as below
        // would give "/r1". With `to` "site" it becomes "site/r1".
        if (to.empty()) return std::string(rest);
        std::string out(to);
        out += '/';
        out += rest;
        return out;
    }
    return std::nullopt;
}

// Brings a header table to `content` key by key: an unchanged value keeps its
// text, a changed one is replaced in place, a new key goes above the next key
// the writer puts after it, and a key the writer leaves out is removed.
Result update_in_place(TableRef table, const Table& content) {
    const auto wanted = [&](std::string_view key) {
        return std::ranges::any_of(content, [&](const Entry& e) { return e.key == key; });
    };
    // The keys to remove are collected first, since removing one while counting through the table
    // would shift those after it and skip some. They are copied because the table's own text for a
    // key goes with the key.
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (!wanted(table.key_at(i))) gone.emplace_back(table.key_at(i));
    for (const auto& key : gone) TRY(edited(table.remove(key)));
    for (std::size_t i = 0; i < content.size(); ++i) {
        const Entry& e = content[i];
        // An item that is not a plain value, such as a sub-table, cannot be set in place: it is
        // removed, and the code below inserts the key as if it were new.
        if (auto item = table.get(e.key)) {
            auto current = item->as_value();
            if (current && current->to_value() == e.value) continue;
            if (!current)
                TRY(edited(table.remove(e.key)));
            else {
                TRY(edited(table.set(e.key, e.value)));
                continue;
            }
        }
        // Finds the nearest later key that the table already has. If the writer gives id, name,
        // host and the table holds id and host, name is inserted before host; with no such key it
        // goes to the end. Working forward keeps several new keys in the writer's order.
        const auto next = std::find_if(content.begin() + static_cast<std::ptrdiff_t>(i) + 1, content.end(),
                                       [&](const Entry& later) { return table.contains(later.key); });
        if (next == content.end())
            TRY(edited(table.insert(e.key, e.value)));
        else
            TRY(edited(table.insert_before(next->key, e.key, e.value)));
    }
    return {};
}

// Renames the registry entries in place, so the array keeps its layout and
// comments; an entry that becomes empty, repeats an earlier one or is not a
// group path goes.
Result rewrite_registry(Document& doc, std::string_view from, std::string_view to) {
    auto value = doc.root().value("groups");
    if (!value) return {};
    auto array = value->as_array();
    if (!array) return {};
    // Holds the names kept so far, after renaming. Moving "a/b" to "a" in the list "a", "a/b"
    // turns the second entry into a repeat of the first, and it is erased.
    std::unordered_set<std::string> seen;
    // The index advances only when an entry is kept, because an erase brings the next entry to the
    // same position.
    for (std::size_t i = 0; i < array->size();) {
        auto g = array->at(i)->as_string();
        if (!g) {
            TRY(edited(array->erase(i)));
            continue;
        }
        // An entry outside `from` keeps its name but still goes through the check for repeats, so
        // duplicates that were there before the move are dropped too.
        auto moved = moved_group(*g, from, to);
        std::string mapped = moved.value_or(*g);
        if (mapped.empty() || !seen.insert(mapped).second) {
            TRY(edited(array->erase(i)));
            continue;
        }
        // Writes only when the text really differs, so an entry that keeps its name is not
        // touched, even when `from` equals `to`.
        if (moved && mapped != *g) TRY(edited(array->replace(i, Value(std::move(mapped)))));
        ++i;
    }
    // When no entry is left the key goes as well, rather than leaving an empty list in the file.
    if (array->size() == 0) return edited(doc.root().remove("groups"));
    return {};
}

}  // namespace

// Needs no document, only the device itself. Checks that depend on other entries are made by
// check_device_references and the validation of the whole document.
Result check_device_fields(const Device& device) {
    // The load check compares the text as read; an edit also refuses a host
    // of only blanks, which could never be connected to.
    if (is_blank(device.host))
        return std::unexpected(
            InventoryError::invalid_device(fmt::format("device '{}' has an empty host", device.id)));
    TRY(check_device_texts(device));
    // The shortest possible cycle; for a device r1 that jumps via r1 the chain reported is r1, r1.
    // Longer cycles need the other devices and are found when the document is validated.
    if (device.jump_via && *device.jump_via == device.id)
        return std::unexpected(InventoryError::jump_host_cycle({device.id, device.id}));
    return {};
}
// ---- whole-document checks ----

Result ensure_editable_shapes(Document& doc) {
    // An absent key passes, since the edits create what they need. Call this before anything else
    // touches the document: later code relies on the shapes, as add_group does when it takes
    // `groups` for an array without asking again.
    auto root = doc.root();
    const auto refuse = [](std::string_view key) {
        return std::unexpected(InventoryError::inline_toml_form(std::string(key)));
    };
    if (auto item = root.get("device"); item && !item->is_array_of_tables()) return refuse("device");
    if (auto item = root.get("auth"); item && !item->is_table()) return refuse("auth");
    if (auto item = root.get("groups");
        item && !(item->is_value() && item->as_value()->type() == toml_edit::ValueType::array))
        return refuse("groups");
    if (auto item = root.get("api_session"); item && !item->is_array_of_tables())
        return refuse("api_session");
    return {};
}

namespace {
// The result of the last successful validation on this thread, until it is taken or the next
// validation clears it.
thread_local std::optional<Revalidated> last_revalidated;
// The innermost open scope on this thread; each scope remembers the one it replaced.
thread_local RevalidationScope* current_scope = nullptr;
}  // namespace

// The scope keeps pointers to the document and, through the baseline, to the records, so both must
// outlive it. The baseline is none when the records do not match the device entries; validations
// then read the whole text as if no scope were open.
RevalidationScope::RevalidationScope(Document& document, const InventoryFile& records,
                                     std::optional<std::string_view> text)
    : m_document(&document), m_baseline(record_baseline(document, records, text)), m_outer(current_scope) {
    current_scope = this;
}

// Puts the outer scope back, which is right only if scopes end in the reverse order of their
// opening and on the same thread.
RevalidationScope::~RevalidationScope() {
    current_scope = m_outer;
}

// To be called right after the entry is written: the generation stored is the document's current
// one, and the record is taken over only while the entry has not changed since. The record is
// copied, so the caller's device need not outlive the call.
void RevalidationScope::note_added(const toml_edit::TableRef& entry, const Device& record) {
    if (!m_baseline) return;
    m_baseline->added.insert_or_assign(entry.identity(),
                                       RecordBaseline::Added{entry, m_document->generation(), record});
}

namespace {
// The scope of this document, if one is open.
RevalidationScope* open_scope_of(const Document& doc) {
    // Looks at the innermost scope only. While a scope for another document is open inside it, the
    // scope of this document is not found.
    return current_scope && current_scope->document() == &doc ? current_scope : nullptr;
}
}  // namespace

// Clears the slot first, so that after a failure take_revalidated gives none rather than the
// result of an earlier edit. A text of exactly 4194304 bytes still passes; one byte more is
// refused.
Result revalidate_text(std::string text) {
    last_revalidated.reset();
    // Like a load: an edit that the next start would refuse is refused now.
    if (text.size() > max_file_size)
        return std::unexpected(InventoryError::too_large(text.size(), max_file_size));
    auto checked = TRY(validate_document(text, revalidation_source));
    last_revalidated.emplace(Revalidated{std::move(text), std::move(checked.file)});
    return {};
}

Result revalidate(const Document& doc) {
    const RevalidationScope* scope = current_scope;
    // Records can be reused only with a baseline for this very document. In all other cases the
    // rendered text is parsed from the start.
    if (!scope || scope->m_document != &doc || !scope->m_baseline) return revalidate_text(doc.render());
    last_revalidated.reset();
    std::string text = doc.render();
    if (text.size() > max_file_size)
        return std::unexpected(InventoryError::too_large(text.size(), max_file_size));
    // The scope's pointer names the same document as `doc`, but is not const, which
    // validate_edited requires.
    auto file = TRY(validate_edited(*scope->m_document, text, revalidation_source, *scope->m_baseline));
    // The document's address and generation go with the result and tie it to this document in its
    // present state; a result from revalidate_text carries neither.
    last_revalidated.emplace(Revalidated{std::move(text), std::move(file), &doc, doc.generation()});
    return {};
}

std::optional<Revalidated> take_revalidated() {
    // Moves the result out and leaves the slot empty, so a second call gives none.
    return std::exchange(last_revalidated, std::nullopt);
}

// ---- devices ----

Result add_device_no_revalidate(Document& doc, const Device& device) {
    // Every check comes before the array is created or extended, so a refused device leaves the
    // document as it was.
    TRY(ensure_editable_shapes(doc));
    if (find_device_index(doc, device.id))
        return std::unexpected(InventoryError::device_id_in_use(device.id));
    TRY(check_device_references(doc, device));
    auto devices = TRY(device_array_mut(doc));
    auto entry = TRY(edited(devices.push_back(build_device_table(device))));
    // Noted with the generation after the insertion, so a validation in this scope can take the
    // record instead of reading the entry back.
    if (auto* scope = open_scope_of(doc)) scope->note_added(entry, device);
    return {};
}

Result add_devices_no_revalidate(Document& doc, std::span<const Device> devices) {
    TRY(ensure_editable_shapes(doc));
    RevalidationScope* scope = open_scope_of(doc);
    // The ids in use are gathered once, where a search per device would go through the whole array
    // each time. Each added id joins the set, so a repeat within the batch is refused too.
    std::unordered_set<std::string> taken;
    if (auto entries = array_of_tables(doc, "device"))
        for (std::size_t i = 0; i < entries->size(); ++i)
            if (auto id = text_of(*entries->at(i), "id")) taken.insert(std::move(*id));
    // Devices are checked and added one at a time: if the third is refused, the first two are
    // already in the document.
    for (const Device& device : devices) {
        if (taken.contains(device.id)) return std::unexpected(InventoryError::device_id_in_use(device.id));
        TRY(check_device_references(doc, device));
        auto array = TRY(device_array_mut(doc));
        auto entry = TRY(edited(array.push_back(build_device_table(device))));
        if (scope) scope->note_added(entry, device);
        taken.insert(device.id);
    }
    return {};
}

void RevalidationScope::forget_baseline() {
    // From here until the scope ends, note_added does nothing and revalidate parses the full text.
    m_baseline.reset();
}

Result add_devices(Document& doc, std::span<const Device> devices) {
    // The whole batch is checked before the first change, unlike in add_devices_no_revalidate.
    // After that, one entry is placed by the editor and the rest are written as text and parsed
    // once, which avoids an editor insertion for every device.
    TRY(ensure_editable_shapes(doc));
    std::vector<std::string> existing;
    std::size_t entries_before = 0;
    if (auto entries = array_of_tables(doc, "device")) {
        entries_before = entries->size();
        existing.reserve(entries->size());
        for (std::size_t i = 0; i < entries->size(); ++i)
            if (auto id = text_of(*entries->at(i), "id")) existing.push_back(std::move(*id));
    }
    // The set holds views into `existing` and into the batch, so `existing` must be complete
    // before this line and stay unchanged after it.
    std::unordered_set<std::string_view> taken(existing.begin(), existing.end());
    taken.reserve(existing.size() + devices.size());
    bool as_text = !devices.empty();
    for (const Device& device : devices) {
        if (!taken.insert(device.id).second)
            return std::unexpected(InventoryError::device_id_in_use(device.id));
        TRY(check_device_references(doc, device));
        // One device whose values cannot be written as text sends the whole batch through the
        // editor. The loop still runs to the end, since the remaining devices need their checks.
        as_text = as_text && device_values_writable(device);
    }
    // An empty batch also comes this way: nothing is added, but the document is still validated.
    if (!as_text) {
        TRY(add_devices_no_revalidate(doc, devices));
        return revalidate(doc);
    }
    // The records of the file as it is now, when the edit frame has them.
    RevalidationScope* scope = open_scope_of(doc);
    // Must be worked out before the first insertion below, which moves the document on from the
    // baseline's generation. The counts must agree as well, since the records are later matched to
    // the entries by position alone.
    const RecordBaseline* unchanged = scope && scope->m_baseline &&
                                              scope->m_baseline->generation == doc.generation() &&
                                              scope->m_baseline->file->device.size() == entries_before
                                          ? &*scope->m_baseline
                                          : nullptr;

    // The editor places the first entry (the array created when missing, the
    // blank line above, comment lines at the end of the file kept below it);
    // the others follow it as text, as the editor would write them one by one.
    auto array = TRY(device_array_mut(doc));
    TRY(edited(array.push_back(build_device_table(devices.front()))));
    const std::string written = doc.render();
    const std::string_view newline = doc.newline();
    // The first device written the way the others will be. It serves as the marker that shows
    // where in the rendered text the editor put its entry.
    std::string first;
    append_device_entry(first, devices.front(), newline);
    // Not where it was expected: the editor writes the rest.
    const auto by_editor = [&]() -> Result {
        // Starts from the second device because the first is already in the document; adding it
        // again would be refused as a duplicate id.
        TRY(add_devices_no_revalidate(doc, devices.subspan(1)));
        return revalidate(doc);
    };
    // Searched from the end, because the new entry is the last of the device array and an equal
    // text may occur earlier.
    const auto at = written.rfind(first);
    if (at == std::string::npos) return by_editor();
    const std::size_t end = at + first.size();
    std::string text;
    text.reserve(written.size() + (first.size() + newline.size() + 16) * devices.size());
    text.append(written, 0, end);
    // For three devices the text becomes everything up to the end of the first entry, a line
    // break, the second entry, a line break, the third entry, and then whatever followed the
    // first.
    for (const Device& device : devices.subspan(1)) {
        text += newline;
        append_device_entry(text, device, newline);
    }
    text.append(written, end);

    // One parse of the text written is both the re-validation and the
    // document kept: what stays in memory is what a load of the file gives.
    last_revalidated.reset();
    if (text.size() > max_file_size)
        return std::unexpected(InventoryError::too_large(text.size(), max_file_size));
    // The device entries are those the records were read from, then the
    // batch: their records are taken rather than read again, as in an edit's
    // re-validation. Without records of the file, its entries are read.
    const InventoryFile* before = unchanged ? unchanged->file : nullptr;
    const std::size_t kept = entries_before;
    // Counts the entries asked about. The lambda captures it by reference, so the count is still
    // right here when the lambda is copied into a std::function.
    std::size_t next = 0;
    auto known = [&](const toml_edit::TableRef&) -> const Device* {
        const std::size_t index = next++;
        // With 3 entries before and a batch of 2, indexes 0 to 2 give the old records, or null to
        // have them read, 3 and 4 give the two new devices, and anything further is read from the
        // text.
        if (index < kept) return before ? &before->device[index] : nullptr;
        return index - kept < devices.size() ? &devices[index - kept] : nullptr;
    };
    auto checked = validate_document(text, revalidation_source, known);
    // The same text found later in the file (inside a multi-line string, say)
    // puts the batch in the wrong place: it then neither reads back as the
    // entries it should be nor, perhaps, at all. The editor has the last word.
    if (!checked || next != kept + devices.size() || checked->file.device.size() != kept + devices.size()) {
        last_revalidated.reset();
        // The text was parsed into a separate document, so `doc` still holds just the first new
        // entry and the editor can carry on from there.
        return by_editor();
    }
    // The scope's records name entries of the document being replaced.
    if (scope) scope->forget_baseline();
    // References taken from the old content, such as `array`, must not be used after this. The
    // generation is read on the next line, after the exchange, so that it belongs to the new
    // content.
    doc.replace_with(std::move(checked->document));
    last_revalidated.emplace(Revalidated{std::move(text), std::move(checked->file), &doc, doc.generation()});
    return {};
}

Result update_device_no_revalidate(Document& doc, std::string_view current_id, const Device& device) {
    TRY(ensure_editable_shapes(doc));
    auto index = find_device_index(doc, current_id);
    if (!index) return std::unexpected(InventoryError::device_not_found(std::string(current_id)));
    // Asked only on a change of id; a device that keeps its id would otherwise have to be told
    // apart from itself.
    if (device.id != current_id && id_taken_elsewhere(doc, "device", device.id, *index))
        return std::unexpected(InventoryError::device_id_in_use(device.id));
    TRY(check_device_references(doc, device));
    auto devices = TRY(device_array_mut(doc));
    auto entry = *devices.at(*index);
    Table content = build_device_table(device);
    // A vendor stored under another name of the same platform ("cisco_nxos")
    // is not a change.
    if (auto stored = text_of(entry, "vendor"); stored && Vendor::from_tag(*stored) == device.vendor) {
        for (auto& e : content)
            if (e.key == "vendor") e.value = Value(std::move(*stored));
    }
    return update_in_place(entry, content);
}

// Does not ask whether other devices jump through this one; delete_device does so before calling
// it.
Result delete_device_no_revalidate(Document& doc, std::string_view id) {
    TRY(ensure_editable_shapes(doc));
    auto index = find_device_index(doc, id);
    if (!index) return std::unexpected(InventoryError::device_not_found(std::string(id)));
    auto devices = TRY(device_array_mut(doc));
    return edited(devices.erase(*index));
}

Result add_device(Document& doc, const Device& device) {
    TRY(add_device_no_revalidate(doc, device));
    return revalidate(doc);
}

Result update_device(Document& doc, std::string_view current_id, const Device& device) {
    // Other entries refer to a device by its id, so a rename would leave their jump_via pointing
    // nowhere. It is refused with the list of those devices; an update that keeps the id needs no
    // such check.
    if (device.id != current_id) {
        if (auto users = jump_referents(doc, current_id); !users.empty())
            return std::unexpected(
                InventoryError::jump_host_in_use(std::string(current_id), std::move(users)));
    }
    TRY(update_device_no_revalidate(doc, current_id, device));
    return revalidate(doc);
}

Result delete_device(Document& doc, std::string_view id) {
    if (auto users = jump_referents(doc, id); !users.empty())
        return std::unexpected(InventoryError::jump_host_in_use(std::string(id), std::move(users)));
    TRY(delete_device_no_revalidate(doc, id));
    return revalidate(doc);
}

// ---- reference queries ----

std::vector<std::string> jump_referents(Document& doc, std::string_view id) {
    std::vector<std::string> out;
    auto devices = array_of_tables(doc, "device");
    if (!devices) return out;
    for (std::size_t i = 0; i < devices->size(); ++i) {
        auto entry = *devices->at(i);
        auto own = text_of(entry, "id");
        // A device that jumps through itself does not count as a user, so it cannot block its own
        // removal. An entry without an id is left out because there is nothing to name it by.
        if (own && *own != id && text_of(entry, "jump_via") == id) out.push_back(std::move(*own));
    }
    return out;
}

std::vector<std::string> auth_referents(Document& doc, std::string_view profile) {
    std::vector<std::string> out;
    auto devices = array_of_tables(doc, "device");
    if (!devices) return out;
    for (std::size_t i = 0; i < devices->size(); ++i) {
        auto entry = *devices->at(i);
        auto own = text_of(entry, "id");
        if (own && text_of(entry, "auth") == profile) out.push_back(std::move(*own));
    }
    return out;
}

std::vector<std::string> group_registry_entries(Document& doc) {
    std::vector<std::string> out;
    auto value = doc.root().value("groups");
    if (!value) return out;
    auto array = value->as_array();
    if (!array) return out;
    for (std::size_t i = 0; i < array->size(); ++i)
        if (auto text = array->at(i)->as_string()) out.push_back(std::move(*text));
    return out;
}

// ---- auth profiles ----

Result add_auth_profile_no_revalidate(Document& doc, std::string_view name, const AuthProfile& profile) {
    // The name is the key of the profile's table and not part of the profile record, so it gets
    // its own check.
    TRY(check_one_line("auth profile name", name));
    TRY(ensure_editable_shapes(doc));
    if (auto auth = auth_table(doc); auth && auth->contains(name))
        return std::unexpected(InventoryError::auth_profile_exists(std::string(name)));
    auto auth = TRY(auth_table_mut(doc));
    TRY(edited(auth.insert_table(name, build_auth_profile_table(profile))));
    return {};
}

Result add_auth_profile(Document& doc, std::string_view name, const AuthProfile& profile) {
    TRY(add_auth_profile_no_revalidate(doc, name, profile));
    return revalidate(doc);
}

Result update_auth_profile(Document& doc, std::string_view name, const AuthProfile& profile) {
    TRY(ensure_editable_shapes(doc));
    auto auth = auth_table(doc);
    if (!auth || !auth->contains(name))
        return std::unexpected(InventoryError::auth_profile_not_found(std::string(name)));
    auto item = *auth->get(name);
    // A profile under its own header is updated key by key, which keeps the layout and text of its
    // unchanged values.
    if (auto sub = item.as_table(); sub && sub->style() != toml_edit::TableStyle::inline_) {
        TRY(update_in_place(*sub, build_auth_profile_table(profile)));
    } else {
        // A profile written as an inline table or a dotted key is replaced by an
        // inline table in its place.
        TRY(edited(auth->set(name, Value(build_auth_profile_table(profile)))));
    }
    return revalidate(doc);
}

Result delete_auth_profile(Document& doc, std::string_view name) {
    TRY(ensure_editable_shapes(doc));
    auto auth = auth_table(doc);
    if (!auth || !auth->contains(name))
        return std::unexpected(InventoryError::auth_profile_not_found(std::string(name)));
    // The devices are searched before the removal, so the caller gets the names of those still
    // using the profile instead of a validation error afterwards.
    if (auto users = auth_referents(doc, name); !users.empty())
        return std::unexpected(InventoryError::auth_profile_in_use(std::string(name), std::move(users)));
    TRY(edited(auth->remove(name)));
    return revalidate(doc);
}

// ---- API sessions ----

Result add_api_session(Document& doc, const ApiSession& session) {
    TRY(check_api_session_texts(session));
    TRY(ensure_editable_shapes(doc));
    if (find_api_session_index(doc, session.id))
        return std::unexpected(InventoryError::api_session_id_in_use(session.id));
    auto sessions = TRY(api_session_array_mut(doc));
    TRY(edited(sessions.push_back(build_api_session_table(session))));
    return revalidate(doc);
}

Result update_api_session(Document& doc, std::string_view current_id, const ApiSession& session) {
    TRY(check_api_session_texts(session));
    TRY(ensure_editable_shapes(doc));
    auto index = find_api_session_index(doc, current_id);
    if (!index) return std::unexpected(InventoryError::api_session_not_found(std::string(current_id)));
    if (session.id != current_id && id_taken_elsewhere(doc, "api_session", session.id, *index))
        return std::unexpected(InventoryError::api_session_id_in_use(session.id));
    auto sessions = TRY(api_session_array_mut(doc));
    // Read before the entry is replaced, because the stored pin outlasts the update: a pin in
    // `session` is dropped and the old one, if any, is added at the end of the table.
    // set_api_session_pin is the way to change it.
    auto stored_pin = text_of(*sessions.at(*index), "pinned_cert_sha256");
    Table table = build_api_session_table(session);
    std::erase_if(table, [](const Entry& e) { return e.key == "pinned_cert_sha256"; });
    if (stored_pin) table.push_back({"pinned_cert_sha256", Value(std::move(*stored_pin))});
    // Replaces the entry as a whole, where devices and auth profiles under a header are updated
    // key by key.
    TRY(edited(sessions.replace(*index, table)));
    return revalidate(doc);
}

Result delete_api_session(Document& doc, std::string_view id) {
    TRY(ensure_editable_shapes(doc));
    auto index = find_api_session_index(doc, id);
    if (!index) return std::unexpected(InventoryError::api_session_not_found(std::string(id)));
    auto sessions = TRY(api_session_array_mut(doc));
    TRY(edited(sessions.erase(*index)));
    return revalidate(doc);
}

Result set_api_session_pin(Document& doc, std::string_view id, const std::optional<std::string>& pin) {
    TRY(ensure_editable_shapes(doc));
    auto index = find_api_session_index(doc, id);
    if (!index) return std::unexpected(InventoryError::api_session_not_found(std::string(id)));
    auto entry = *array_of_tables(doc, "api_session")->at(*index);
    // No pin means that the key is removed. If it is not there, nothing changes, but the document
    // is still validated.
    if (pin)
        TRY(edited(entry.set("pinned_cert_sha256", Value(*pin))));
    else if (entry.contains("pinned_cert_sha256"))
        TRY(edited(entry.remove("pinned_cert_sha256")));
    return revalidate(doc);
}

// ---- group paths ----

std::expected<std::string, InventoryError> validate_group_path(std::string_view input) {
    TRY(check_one_line("group path", input));
    // Spaces are trimmed again after the slashes, since removing those can expose more: "/ site /"
    // becomes "site". Spaces around inner slashes stay as they are.
    std::string_view path = trim_unicode_space(trim_slashes(trim_unicode_space(input)));
    const auto refuse = [&] {
        return std::unexpected(InventoryError::invalid_group_path(std::string(input)));
    };
    if (path.empty()) return refuse();
    // Each part between slashes must hold more than blanks, so "a//b" is refused for its empty
    // middle part. The last part has no slash after it and ends the loop.
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        const auto segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (is_blank(segment)) return refuse();
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(path);
}

Result set_device_group(Document& doc, std::string_view id, const std::optional<std::string>& group) {
    TRY(ensure_editable_shapes(doc));
    auto index = find_device_index(doc, id);
    if (!index) return std::unexpected(InventoryError::device_not_found(std::string(id)));
    auto entry = *array_of_tables(doc, "device")->at(*index);
    // An empty group or one of slashes alone means no group and removes the key. One of blanks
    // alone is not treated that way: it reaches validate_group_path and is refused.
    if (group && !trim_slashes(*group).empty()) {
        auto path = TRY(validate_group_path(*group));
        TRY(edited(entry.set("group", Value(std::move(path)))));
    } else if (entry.contains("group")) {
        TRY(edited(entry.remove("group")));
    }
    return revalidate(doc);
}

Result add_group(Document& doc, std::string_view input) {
    TRY(ensure_editable_shapes(doc));
    auto path = TRY(validate_group_path(input));
    auto registry = group_registry_entries(doc);
    // A group that already exists is a success without an edit. No validation runs on this path or
    // the one below, so no new result is left for take_revalidated.
    if (std::ranges::find(registry, path) != registry.end()) return {};
    if (auto devices = array_of_tables(doc, "device")) {
        for (std::size_t i = 0; i < devices->size(); ++i) {
            auto g = text_of(*devices->at(i), "group");
            // Moving a path onto itself serves as a test for "is this group or lies inside it". A
            // device in "site/lab" thus makes "site" exist without an entry in the list.
            if (g && moved_group(*g, path, path)) return {};
        }
    }
    if (auto value = doc.root().value("groups")) {
        TRY(edited(value->as_array()->push_back(Value(path))));
    } else {
        TRY(edited(doc.root().insert("groups", Value(Value::Array{Value(path)}))));
    }
    return revalidate(doc);
}

Result delete_group(Document& doc, std::string_view input) {
    TRY(ensure_editable_shapes(doc));
    auto path = TRY(validate_group_path(input));
    const auto last = path.rfind('/');
    // What was in the group moves up one level: deleting "site/lab" puts its devices in "site". A
    // top-level group has an empty parent, so its devices lose their group key and "site/lab"
    // becomes "lab" when "site" is deleted.
    const std::string parent = last == std::string::npos ? std::string() : path.substr(0, last);
    return rewrite_group_paths(doc, path, parent);
}

Result rename_group(Document& doc, std::string_view old_path, std::string_view new_path) {
    TRY(ensure_editable_shapes(doc));
    // Only the outer slashes are taken off both paths. A new path that is then empty removes the
    // level, just as deleting a top-level group does.
    const auto from = trim_slashes(old_path);
    if (from.empty()) return std::unexpected(InventoryError::invalid_group_path(std::string(old_path)));
    return rewrite_group_paths(doc, from, trim_slashes(new_path));
}

// Renames in the devices and in the list of groups before a single validation at the end, so the
// two cannot be validated half renamed. Devices outside `from` are not written to.
Result rewrite_group_paths(Document& doc, std::string_view from, std::string_view to) {
    auto devices = TRY(device_array_mut(doc));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        auto entry = *devices.at(i);
        auto g = text_of(entry, "group");
        if (!g) continue;
        auto moved = moved_group(*g, from, to);
        if (!moved) continue;
        if (moved->empty())
            TRY(edited(entry.remove("group")));
        else
            TRY(edited(entry.set("group", Value(std::move(*moved)))));
    }
    TRY(rewrite_registry(doc, from, to));
    return revalidate(doc);
}

}  // namespace corvane::core::inventory::mutator
