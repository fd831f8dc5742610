#pragma once

// The settings bundle: one JSON file that carries the interface's preferences
// and device list between installations. The core treats both payloads as
// opaque text; it only writes them with a version and a time stamp, and on
// import checks and returns them.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace corvane::app::settings {

inline constexpr std::uint32_t bundle_version = 1;
inline constexpr std::uint64_t bundle_max_bytes = 8388608;

struct SettingsBundle {
    std::uint32_t version = bundle_version;
    std::string exported_at;
    std::optional<std::string> preferences;
    std::optional<std::string> devices;

    // The reply's text without a tree: the devices text runs to megabytes.
    std::string json_text() const;
};
void to_json(corvane::Json& j, const SettingsBundle& b);

// A bundle as the import read it, with the devices text as the file held it
// between its quotes when that is how json_text escapes it: the reply copies
// megabytes instead of escaping them again.
struct ImportedBundle : SettingsBundle {
    std::optional<std::string> devices_escaped;

    std::string json_text() const&;
    // The same text, written into the kept devices text's own buffer.
    std::string json_text() &&;
};

// The export's reply.
struct ExportConnectionsResult {
    std::uint64_t bytes_written = 0;
    std::filesystem::path path;
    std::uint64_t count = 0;
};
void to_json(corvane::Json& j, const ExportConnectionsResult& r);

// RFC 3339 in UTC to the second, with the nanoseconds (trailing zeros removed)
// only when the fraction is not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The file's text: indented by two spaces, fields in the order version,
// exported_at, preferences, devices, without a final line break.
std::string render_bundle(const SettingsBundle& b);

// Reads one bundle object from the text; unknown fields are ignored, a repeated
// field or one of the wrong type is refused, and so is a UTF-8 byte-order mark
// before the object (it is not JSON white space). The refusal names the
// problem and its line and column.
// With `devices_escaped`, the devices text kept as ImportedBundle keeps it.
std::expected<SettingsBundle, std::string> parse_bundle(
    std::string_view text, std::optional<std::string>* devices_escaped = nullptr);

// The two commands. Their file work runs on the blocking pool; the import reads
// only a regular file, at most bundle_max_bytes of it, so the export refuses to
// write a bundle larger than that.
asio::awaitable<std::expected<ExportConnectionsResult, std::string>> export_settings_bundle(
    std::filesystem::path destination, std::optional<std::string> preferences,
    std::optional<std::string> devices);
asio::awaitable<std::expected<ImportedBundle, std::string>> import_settings_bundle(
    std::filesystem::path path);

// Writes one export file (0600, missing folders 0700) by atomic replace on the
// blocking pool; failures read as the inventory's "io error reading {}: {}".
asio::awaitable<std::expected<void, std::string>> write_export_file(std::filesystem::path destination,
                                                                    std::string text);

}  // namespace corvane::app::settings
