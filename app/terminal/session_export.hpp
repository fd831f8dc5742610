#pragma once

// A session's scrollback as a file: redacted with the standard filter, plain
// or encrypted to a passphrase in the age format, replaced atomically (0600).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <vector>

#include "app/ipc/dispatch.hpp"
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

// The `args` of export_session.
struct ExportSessionArgs {
    std::string session_id;
    std::string destination;
    ExportEncryption encryption;

    static std::expected<ExportSessionArgs, std::string> read_json(const JsonInput& v);
    static constexpr std::string_view kind_name = "ExportSessionArgs";
};

void add_session_export_commands(std::vector<Command>& c);

}  // namespace corvane::app
