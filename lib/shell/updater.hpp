#pragma once

// The self-updater's checks: the release manifest, and minisign signatures
// (Ed25519) that every package must carry. Nothing is installed unless its
// signature verifies against the configured public key.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::shell {

struct UpdaterConfig {
    std::string endpoint;    // the release manifest's URL; empty: updates are off
    std::string public_key;  // a minisign public-key file, base64-encoded (or as plain text)
};

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// `signature` is a minisign signature file, base64-encoded or as plain text.
// Checks the key id, the signature over the data (or over its BLAKE2b-512 hash for
// the prehashed form) and the global signature over the trusted comment.
std::expected<void, std::string> verify_signature(std::span<const std::uint8_t> data,
                                                  std::string_view signature, const PublicKey& key);

struct UpdateOffer {
    std::string version;
    std::string current_version;
    std::string date;
    std::string body;
    std::string url;
    std::string signature;
    std::string raw_json;
};

// Negative, zero or positive as a is older, equal or newer; "v" prefixes and
// pre-release suffixes ("-beta.1" is older than its release) are understood.
int compare_versions(std::string_view a, std::string_view b);

// Nothing when the manifest offers no newer version for `target` ("linux-x86_64").
std::expected<std::optional<UpdateOffer>, std::string> parse_manifest(std::string_view json,
                                                                      std::string_view current_version,
                                                                      std::string_view target);

// Verifies the package and then replaces `target` with it: written beside it,
// made executable and renamed over it. A package that does not verify leaves
// everything as it was.
std::expected<void, std::string> install_package(std::span<const std::uint8_t> package,
                                                 std::string_view signature, std::string_view public_key,
                                                 const std::filesystem::path& target);

std::string updater_target();

}  // namespace corvane::shell
