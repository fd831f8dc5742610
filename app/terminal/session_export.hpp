#pragma once

// A session's scrollback as a file: redacted with the standard filter, plain
// or encrypted to a passphrase in the age format, replaced atomically (0600).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/secret_string.hpp"

namespace corvane::app {

struct ExportEncryption {
    // None: plain text.
    std::optional<core::SecretString> age_passphrase;
};

// The file's bytes for a scrollback copy. Blocks for the key derivation when
// encrypting: run it on the blocking pool.
std::expected<std::string, std::string> export_bytes(std::string_view scrollback,
                                                     const ExportEncryption& encryption);

// Writes `bytes` in place of `destination`; the old file survives a failure.
std::expected<void, std::string> write_export(const std::filesystem::path& destination,
                                              std::string_view bytes);

}  // namespace corvane::app
