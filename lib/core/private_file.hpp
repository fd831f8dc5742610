#pragma once

// Small files of the program's own (markers, its logs) written in place:
// created 0600, never through a symbolic link.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace corvane::core {

enum class PrivateWrite { replace, append };

// Writes `bytes` into `path`, creating it 0600 when missing. A symbolic link
// at `path` is refused (ELOOP), not followed.
std::error_code write_private(const std::filesystem::path& path, std::string_view bytes,
                              PrivateWrite how = PrivateWrite::replace);

}  // namespace corvane::core
