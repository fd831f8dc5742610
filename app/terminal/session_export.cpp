/*
 * Turns scrollback into export bytes and puts them on disk, as two steps, so a failed encryption
 * leaves the destination untouched. Redaction comes before the choice of format, so encrypted
 * exports are redacted as well.
 */
#include "app/terminal/session_export.hpp"

#include "age/age.hpp"
#include "core/file.hpp"
#include "core/utf8.hpp"
#include "redact/filter.hpp"

namespace corvane::app {

std::expected<std::string, std::string> export_bytes(std::string_view scrollback,
                                                     const ExportEncryption& encryption) {
    std::string text = redact::RedactionFilter::standard().redact(core::utf8_lossy(scrollback));
    if (!encryption.age_passphrase) return text;
    // An empty passphrase would be reported as encrypted while protecting nothing.
    if (encryption.age_passphrase->view().empty())
        return std::unexpected(std::string("age encryption failed: the passphrase is empty"));
    auto file = age::encrypt_with_passphrase(text, *encryption.age_passphrase);
    // Done before the error check, so the redacted plain text is cleared whether or not encryption
    // succeeded.
    core::detail::wipe(text.data(), text.size());
    if (!file) return std::unexpected("age encryption failed: " + file.error().message());
    return std::move(*file);
}

std::expected<void, std::string> write_export(const std::filesystem::path& destination,
                                              std::string_view bytes) {
    // `out.txt` has no parent path and `logs/` has no file name: both are refused before any
    // write, while `logs/out.txt` passes.
    if (!destination.has_parent_path() || destination.filename().empty())
        return std::unexpected(std::string("write failed: destination has no parent directory"));
    auto written = core::replace_atomic(destination, bytes);
    if (!written) return std::unexpected("write failed: " + written.error().message());
    return {};
}

}  // namespace corvane::app
