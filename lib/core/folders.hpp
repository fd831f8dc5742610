#pragma once

// Folders for user data and logs: created 0700, so what is written into them
// is private from the first file on.

#include <expected>
#include <filesystem>

#include "core/file.hpp"

namespace corvane::core {

// Creates each missing folder of the chain with mode 0700 (less the umask);
// folders that exist are left as they are.
std::expected<void, FileError> create_private_folders(const std::filesystem::path& folder);

}  // namespace corvane::core
