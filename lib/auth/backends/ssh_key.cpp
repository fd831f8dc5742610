/*
 * Loads private key files for SSH authentication and judges them for the interface. load expands a
 * leading `~`, reads the file up to a size limit and sends the text either through the PuTTY
 * reader or straight to the SSH library, turning failures into error kinds. probe runs the same
 * load without a passphrase and maps the error kind to a verdict, so the two agree on what a file
 * is. Keys leave as key objects, not as text values.
 */
#include "auth/backends/ssh_key.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file.hpp"
#include "core/utf8.hpp"

#include "auth/ppk.hpp"

namespace corvane::auth {

namespace fs = std::filesystem;

namespace {

// probe cuts these prefixes off by length alone, so they must match the start of the BackendError
// messages. The first is 20 characters: "ssh key file error: /k: not a regular file" becomes "/k:
// not a regular file".
constexpr std::string_view file_prefix = "ssh key file error: ";
constexpr std::string_view parse_prefix = "could not parse the SSH key: ";

// The system's text for a failed read, or ours where the file layer refused
// what it found at the path.
std::string read_failure(const core::FileError& e) {
    switch (e.step) {
        case core::FileStep::not_regular:
            // A directory leaves the switch to get the system's own text, which says more than
            // "not a regular file".
            if (e.errc == std::errc::is_a_directory) break;
            return "not a regular file";
        case core::FileStep::too_large:
            return fmt::format("too large for a key file ({} bytes; the limit is {} bytes)", e.size, e.limit);
        default:
            break;
    }
    return e.errc.message();
}

// The whole file, handed to wiped memory at once.
std::expected<SecretString, std::string> read_key_file(const fs::path& path) {
    auto bytes = core::read_bounded(path, SshKeyBackend::max_key_file_bytes);
    if (!bytes) return std::unexpected(read_failure(bytes.error()));
    SecretString text(std::move(*bytes));
    // A key in a binary format stops here and is reported as a file error, so probe calls it
    // unreadable and not unparseable.
    if (core::utf8_valid_up_to(text.view()) != text.size())
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

// Read by our own reader, then decoded by the SSH library as the OpenSSH key
// it was turned into. A file the reader cannot take still gets the way out
// through puttygen.
Result<libssh::PrivateKey> load_ppk(const SecretString& text, const SecretString* passphrase) {
    auto openssh = ppk::to_openssh(text.view(), passphrase);
    std::string reason;
    if (openssh) {
        // No passphrase is passed on: it was already used by the conversion above.
        auto key = libssh::decode_private_key(*openssh, nullptr);
        if (key) return std::move(*key);
        reason = "the key inside is not valid";
    } else if (openssh.error().kind() == ppk::Failure::needs_passphrase) {
        return std::unexpected(BackendError::ssh_key_encrypted());
    } else if (openssh.error().kind() == ppk::Failure::wrong_passphrase) {
        return std::unexpected(BackendError::wrong_passphrase());
    } else {
        reason = openssh.error().message();
    }
    return std::unexpected(BackendError::ssh_key_parse(
        fmt::format("this PuTTY .ppk couldn't be read ({}) — convert it with `puttygen key.ppk -O "
                    "private-openssh -o key` and pick the converted file",
                    reason)));
}

}  // namespace

// verdict.text goes out as "hint" for an unparseable key but as "detail" for an unreadable file;
// the other two verdicts carry no text.
void to_json(Json& out, const KeyProbeVerdict& verdict) {
    switch (verdict.status) {
        case KeyProbeVerdict::Status::unencrypted:
            out = {{"status", "unencrypted"}};
            break;
        case KeyProbeVerdict::Status::encrypted:
            out = {{"status", "encrypted"}};
            break;
        case KeyProbeVerdict::Status::unparseable:
            out = {{"status", "unparseable"}, {"hint", verdict.text}};
            break;
        case KeyProbeVerdict::Status::unreadable:
            out = {{"status", "unreadable"}, {"detail", verdict.text}};
            break;
    }
}

// With HOME=/home/u, "~" and "~/" give /home/u, and "~/k" or "~\k" gives /home/u/k. "~bob/k" is
// returned unchanged, as is every path when HOME is unset.
fs::path SshKeyBackend::expand_home(const fs::path& path) {
    const std::string text = core::utf8_lossy(path.native());
    const char* home = std::getenv("HOME");
    if (!home) return path;
    if (text == "~") return fs::path(home);
    if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
        const std::string rest = text.substr(2);
        return rest.empty() ? fs::path(home) : fs::path(home) / rest;
    }
    return path;
}

Result<libssh::PrivateKey> SshKeyBackend::load(const fs::path& path, const SecretString* passphrase) const {
    const fs::path expanded = expand_home(path);
    auto text = read_key_file(expanded);
    if (!text)
        return std::unexpected(BackendError::ssh_key_file(
            fmt::format("{}: {}", core::utf8_lossy(expanded.native()), text.error())));
    // Tested first because the SSH library gets PuTTY keys only after conversion.
    if (ppk::looks_like_ppk(text->view())) return load_ppk(*text, passphrase);
    auto key = libssh::decode_private_key(*text, passphrase);
    if (key) return std::move(*key);
    // This kind is checked before the passphrase argument, so it is reported as encrypted in
    // either case. Of the remaining failures, those with a passphrase given count as a wrong
    // passphrase, and those without one are blamed on the file.
    if (key.error() == libssh::DecodeFailure::needs_passphrase)
        return std::unexpected(BackendError::ssh_key_encrypted());
    if (passphrase) return std::unexpected(BackendError::wrong_passphrase());
    return std::unexpected(BackendError::ssh_key_parse(
        "unrecognized or corrupt key file (expected an OpenSSH, PEM, or PuTTY .ppk private key)"));
}

KeyProbeVerdict SshKeyBackend::probe(const fs::path& path) const {
    // Without a passphrase, a successful load proves the key is unencrypted; the key itself is
    // dropped on return.
    auto key = load(path, nullptr);
    if (key) return {KeyProbeVerdict::Status::unencrypted, {}};
    const BackendError& e = key.error();
    const std::string message = e.message();
    switch (e.kind()) {
        case BackendError::Kind::ssh_key_file:
            return {KeyProbeVerdict::Status::unreadable, message.substr(file_prefix.size())};
        case BackendError::Kind::ssh_key_encrypted:
            return {KeyProbeVerdict::Status::encrypted, {}};
        case BackendError::Kind::ssh_key_parse:
            return {KeyProbeVerdict::Status::unparseable, message.substr(parse_prefix.size())};
        // Kinds without a known prefix keep their whole message, since cutting one would lose
        // text.
        default:
            return {KeyProbeVerdict::Status::unreadable, message};
    }
}

bool SshKeyBackend::supports(const SecretRef& ref) const noexcept {
    return std::holds_alternative<core::inventory::secret::SshKey>(ref.value());
}

asio::awaitable<Result<SecretString>> SshKeyBackend::resolve_value(SecretRef) {
    co_return std::unexpected(BackendError::unsupported("ssh_key", "resolve_value"));
}

asio::awaitable<Result<void>> SshKeyBackend::enroll(SecretRef, SecretString value) {
    // The interface makes the backend responsible for wiping the value, also when it refuses to
    // store it.
    value.clear();
    co_return std::unexpected(BackendError::unsupported("ssh_key", "enroll"));
}

}  // namespace corvane::auth
