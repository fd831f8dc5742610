/*
 * Builds the CSV text in one string: the header, then one record per device in the order the
 * inventory holds them. Each device's auth name is looked up among the file's profiles for the
 * login and key path, and write_field quotes the values. The finished text is checked as UTF-8
 * once, so a bad byte from any field fails the whole export.
 */
#include "core/export/connections_csv.hpp"

#include <fmt/format.h>
#include <variant>

#include "core/utf8.hpp"

namespace corvane::core::exports {

namespace {

// For example, a"b,c is written as "a""b,c", while a value without special characters is appended
// unchanged and an empty one leaves nothing between its commas.
void write_field(std::string& out, std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += value;
        return;
    }
    out.push_back('"');
    for (const char c : value) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

}  // namespace

std::string ExportError::message() const {
    if (m_kind == Kind::csv) return fmt::format("CSV serialization error: {}", m_detail);
    return fmt::format("CSV output was not valid UTF-8: {}", m_detail);
}

std::expected<std::string, ExportError> connections_to_csv(const inventory::InventoryFile& file) {
    std::string out(csv_header);
    for (const auto& d : file.device) {
        std::string_view username;
        std::string key_path;
        // A device whose auth name matches no profile still gets its record, with username and
        // key_path empty.
        if (auto it = file.auth.find(d.auth); it != file.auth.end()) {
            username = it->second.username;
            if (const auto* key = std::get_if<inventory::secret::SshKey>(&it->second.secret.value()))
                key_path = utf8_lossy(key->path.native());
        }
        write_field(out, d.id);
        out.push_back(',');
        write_field(out, d.host);
        out.push_back(',');
        out += std::to_string(d.port);
        out.push_back(',');
        write_field(out, username);
        out.push_back(',');
        write_field(out, d.vendor.tag());
        out.push_back(',');
        write_field(out, d.group.value_or(""));
        out.push_back(',');
        write_field(out, key_path);
        out.push_back('\n');
    }
    if (const auto valid = utf8_valid_up_to(out); valid != out.size())
        return std::unexpected(
            ExportError(ExportError::Kind::utf8, fmt::format("invalid utf-8 sequence at index {}", valid)));
    return out;
}

}  // namespace corvane::core::exports
