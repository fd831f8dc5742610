#pragma once

// Policy files: one YAML file per vendor, named by the vendor tag with the
// extension "yaml", read into a compiled VendorPolicy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/engine.hpp"
#include "policy/error.hpp"

namespace corvane::policy {

// Policy files are small; a bigger one is refused rather than read whole.
inline constexpr std::uint64_t kPolicyFileLimit = 1024 * 1024;
// Cleaned phrasebook entries kept per file, and the longest entry in bytes.
inline constexpr std::size_t kPhrasebookEntries = 20;
inline constexpr std::size_t kPhrasebookBytes = 60;

using VendorPolicyPair = std::pair<Vendor, VendorPolicy>;

// One file: the vendor from its name, the policy from its content.
std::expected<VendorPolicyPair, PolicyError> load_file(const std::filesystem::path& path);
// The same for text already read; `path` names the file in errors and gives the vendor.
std::expected<VendorPolicyPair, PolicyError> load_text(const std::filesystem::path& path,
                                                       std::string_view text);

// The shipped folder: every policy file in byte order of the names, or the
// first error. A folder that does not exist gives no pairs.
std::expected<std::vector<VendorPolicyPair>, PolicyError> load_dir(const std::filesystem::path& dir);

struct UserLoad {
    std::vector<VendorPolicyPair> policies;
    std::vector<std::string> warnings;
};
// The user folder: what loads, and a warning for everything that does not.
UserLoad load_user_dir(const std::filesystem::path& dir);

// Each pattern compiled, or InvalidRegex for the first that does not compile.
// An empty pattern is refused: it would match every command.
std::expected<std::vector<Pattern>, PolicyError> compile_each(const std::vector<std::string>& patterns,
                                                              const std::filesystem::path& path);

// Whether a file name is a policy file's: its extension is exactly "yaml".
bool is_policy_file_name(std::string_view name);

}  // namespace corvane::policy
