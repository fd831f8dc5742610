#pragma once

// corvane.toml from disk (or from memory) to a validated InventoryFile.
//
// load: refuses a symbolic link that leads out of the file's own folder,
// anything but a regular file, a file over max_file_size (never reading past
// it, so a file growing after its size was taken cannot slip through), a file
// holding a secret-shaped line, and bytes that are not UTF-8; then
// parse_and_validate.
//
// parse_and_validate, in order (the first failure is returned): the line scan
// for secret-shaped values, the TOML syntax (nesting over 1,000 tables deep
// included; our own parser, held to toml++ by a differential fuzz target),
// the structural scan for
// secret-shaped keys, the typed read, then devices (empty id or host, port 0),
// auth profile references, duplicate device ids (with the lines of both), jump
// hosts (unknown, cycles, more than max_jump_depth hops), API sessions and
// their duplicate ids.
//
// All functions are synchronous, reentrant, read no state but the compiled
// patterns (built once per process) and write nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/file.hpp"
#include "core/inventory/errors.hpp"
#include "core/inventory/types.hpp"
#include "toml_edit/document.hpp"

namespace re2 {
class RE2;
}

namespace corvane::core::inventory {

inline constexpr std::uint64_t max_file_size = 4194304;
inline constexpr std::size_t max_jump_depth = 4;
inline constexpr std::string_view upgrade_hint =
    "\n\nThis usually means the config was saved by a newer version of Corvane than the one you are running. "
    "Upgrade Corvane to the latest version to open it.";
// The source label of a re-validated, edited document.
inline constexpr std::string_view revalidation_source = "<inventory>";

std::expected<InventoryFile, InventoryError> load(const std::filesystem::path& path);

// load's steps after the read: the line scan (over a lenient decoding, so a
// secret is reported even in a file that is not UTF-8), the UTF-8 check, then
// parse_and_validate.
std::expected<InventoryFile, InventoryError> load_from_bytes(std::string_view bytes, std::string_view source);

// `source` names the text in messages only: the file's path at load,
// revalidation_source when the editor re-validates.
std::expected<InventoryFile, InventoryError> parse_and_validate(std::string_view text,
                                                                std::string_view source);

// The validated text as the editor holds it and as readers see it.
struct ValidatedInventory {
    toml_edit::Document document;
    InventoryFile file;
};
// parse_and_validate, keeping the format-preserving document it read, so that
// what is kept is exactly what was checked.
std::expected<ValidatedInventory, InventoryError> validate_document(std::string_view text,
                                                                    std::string_view source);
// The same, taking device records the caller knows instead of reading them:
// `known` is asked for each device entry in order, and gives the record a read
// of the entry would give, or null to have it read.
using KnownDevice = std::function<const Device*(const toml_edit::TableRef&)>;
std::expected<ValidatedInventory, InventoryError> validate_document(std::string_view text,
                                                                    std::string_view source,
                                                                    KnownDevice known);

// What the re-validation of an edited document starts from: the document's
// edit generation when `file` was last validated as its records, the device
// entry each record was read from, and (when known) the text it rendered to.
struct RecordBaseline {
    std::uint64_t generation = 0;
    const InventoryFile* file = nullptr;
    std::vector<toml_edit::TableRef> devices;
    std::optional<std::string_view> text;
    // Device entries added since, by identity, with the record each was
    // written from and the generation that wrote it: taken as they are while
    // the entry is not changed again.
    struct Added {
        toml_edit::TableRef entry;
        std::uint64_t generation = 0;
        Device record;
    };
    std::unordered_map<std::uint32_t, Added> added;
};
// None when the records cannot be matched to the document's device entries.
std::optional<RecordBaseline> record_baseline(toml_edit::Document& document, const InventoryFile& file,
                                              std::optional<std::string_view> text = std::nullopt);

// validate_document of an edited document whose rendered text is `text`,
// without parsing the text again: the cross-entry checks run over everything,
// while the line scan (given the baseline's text), the structural scan and the
// typed read skip what did not change since the baseline, whose records are
// taken as they are.
std::expected<InventoryFile, InventoryError> validate_edited(toml_edit::Document& document,
                                                             std::string_view text, std::string_view source,
                                                             const RecordBaseline& baseline);

// parse_and_validate's checks after the typed read, from devices to API
// sessions; `text` is searched for the lines of a duplicate id.
std::expected<void, InventoryError> check_records(const InventoryFile& file, std::string_view text);

// The link rule of load: not_found when nothing is at `path`; for a symbolic
// link whose target lies outside the link's own folder, symlink_not_allowed.
std::expected<void, InventoryError> check_link(const std::filesystem::path& path);

// A failure of the file layer in the inventory's texts ("io error reading"
// with the path concerned, or too_large).
InventoryError file_error(const core::FileError& error);

// The line scan: the first line (1-based) on which one of the patterns
// matches, with the first matching pattern's label.
std::expected<void, InventoryError> prescan_inline_secrets(std::string_view text, std::string_view source);

// Every line the id pattern matches, under the captured id, in line order;
// whatever table the line belongs to.
std::map<std::string, std::vector<std::size_t>, std::less<>> find_id_lines(std::string_view text);

struct InlineSecretPattern {
    std::string_view label;
    const re2::RE2* expression;
};
// Compiled on first use, shared read-only afterwards.
const std::vector<InlineSecretPattern>& inline_secret_patterns();

}  // namespace corvane::core::inventory
