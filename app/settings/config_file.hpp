#pragma once

// config.toml: where it is, how one key is read, and the one way it is changed.
//
// Reading never fails and never caches: a missing, unreadable, non-UTF-8 or
// malformed file makes every key absent, and so does anything but a regular
// file (a named pipe, a device) or a file over config_max_bytes. Writing
// parses the whole file (refusing a malformed one), applies one edit, renders
// the document anew from its values (comments and layout are lost; tables and
// keys come out in byte order) and replaces the file atomically.
// All writers in the process take one lock around that read, change and
// replace, so two setters never undo each other's change; an edit that sets
// several keys lands in one replace or not at all. Every step inside the lock
// ends on its own (the read cannot wait on a named pipe), so no writer holds
// it for long.
//
// Everything here blocks: from a coroutine, call it through rt::spawn_blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "toml_edit/value.hpp"

namespace corvane::app::settings {

// The file's values: a table is its entries, an array of tables an array of
// tables, as a reader of the text sees them (comments and layout are not kept).
using ConfigValue = toml_edit::Value;
using ConfigTable = toml_edit::Value::InlineTable;

// The value under `key`, if there is one.
const ConfigValue* config_find(const ConfigTable& table, std::string_view key);
ConfigValue* config_find(ConfigTable& table, std::string_view key);
// Sets the key's value in place, or adds the key.
void config_put(ConfigTable& table, std::string_view key, ConfigValue value);
void config_erase(ConfigTable& table, std::string_view key);

// Far above any real settings file; what is larger is not read.
inline constexpr std::uint64_t config_max_bytes = 1024 * 1024;

// CORVANE_CONFIG when set and valid UTF-8 (unchanged, even when empty), else
// "Corvane/config.toml" in the per-user configuration folder, else the relative
// path "config.toml".
std::filesystem::path config_path();

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// The variable's value trimmed of white space, when it is set, valid UTF-8 and
// not blank: the test for "this variable overrides the file".
std::optional<std::string> env_nonblank(const char* name);

// The parsed file at `path`; none for every reason it cannot be read.
std::optional<ConfigTable> load_config(const std::filesystem::path& path);

// The key's value under the top-level table `section`, with the type rules of
// the settings: a boolean only when it is a TOML boolean; a string trimmed and
// only when not blank. Anything else is absent.
std::optional<bool> config_bool(const ConfigTable& doc, std::string_view section, std::string_view key);
std::optional<std::string> config_string(const ConfigTable& doc, std::string_view section,
                                         std::string_view key);

// The trimmed, non-empty string value of the key in the file at config_path().
std::optional<std::string> read_config_string(std::string_view section, std::string_view key);

// An edit of the parsed document; an error aborts the write, leaving the file as it was.
using ConfigEdit = std::function<std::expected<void, std::string>(ConfigTable& doc)>;

// Read, edit, render and replace the file, under the process-wide writer lock.
// Errors carry the fixed prefixes "reading config.toml: ", "existing
// config.toml is malformed: ", "serializing config: ", "creating config dir: ",
// "creating temp config: ", "writing temp config: " and "persisting
// config.toml: ", or the edit's own text.
std::expected<void, std::string> update_config_at(const std::filesystem::path& path, const ConfigEdit& edit);

// Edits for update_config_at. A section name that holds something other than a
// table is left alone.
// The section's table, added when missing; null when the name holds something else.
ConfigTable* config_section(ConfigTable& doc, std::string_view section);
// Sets the key, adding the section when it is missing.
void set_config_bool(ConfigTable& doc, std::string_view section, std::string_view key, bool value);
// A non-blank value is stored trimmed; an absent or blank one removes the key
// (the section stays, and a missing section is not created).
void set_config_string(ConfigTable& doc, std::string_view section, std::string_view key,
                       const std::optional<std::string>& value);

// The writers of single keys: one whole replace each.
std::expected<void, std::string> write_config_bool_at(const std::filesystem::path& path,
                                                      std::string_view section, std::string_view key,
                                                      bool value);
std::expected<void, std::string> write_config_string_at(const std::filesystem::path& path,
                                                        std::string_view section, std::string_view key,
                                                        const std::optional<std::string>& value);
std::expected<void, std::string> write_strict_tls_at(const std::filesystem::path& path, bool value);
std::expected<void, std::string> write_configured_user_policies_dir(const std::optional<std::string>& value);

// The document as TOML: plain keys of a table first, then its tables and arrays
// of tables, each group in byte order of the names. Exposed for tests.
std::string render_config(const ConfigTable& doc);

}  // namespace corvane::app::settings
