#pragma once

// The inventory's devices as CSV: name,host,port,username,vendor,group,key_path.
// Values are written byte for byte (no spreadsheet-formula escaping: other
// tools read them back as they are); no secret ever reaches the text, only a
// profile's login name and an ssh_key reference's key path.

#include <expected>
#include <string>

#include "core/inventory/types.hpp"

// `export` is a keyword, hence the plural.
namespace corvane::core::exports {

class ExportError {
public:
    enum class Kind : std::uint8_t { csv, utf8 };

    ExportError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind kind() const noexcept { return m_kind; }
    std::string message() const;

private:
    Kind m_kind;
    std::string m_detail;
};

inline constexpr std::string_view csv_header = "name,host,port,username,vendor,group,key_path\n";

// A field is quoted only when it holds a comma, a quote, CR or LF; inner
// quotes are doubled; every record ends with LF; no byte-order mark.
std::expected<std::string, ExportError> connections_to_csv(const inventory::InventoryFile& file);

}  // namespace corvane::core::exports
