#pragma once

// Replaces a whole file so that a reader, a crash or a power loss sees either
// the complete old content or the complete new one.
//
// Steps: create the target's folder chain; create ".tmp" + 6 random
// [A-Za-z0-9] characters in that folder exclusively with mode 0600 (a taken
// name is retried, 65,536 times at most); write the bytes; fsync the file;
// rename it onto the target; fsync the folder so the rename itself survives a
// power loss.
//
// Errors are InventoryError::Io values, each naming the path concerned: the
// target (no parent folder, rename), the folder (creating it or the temporary
// file) or the temporary file (write, fsync). On every error the target is
// untouched and no temporary file is left behind.
//
// A failed fsync of the folder after the rename is not reported: the new file
// is already in place, and an error would tell the caller that the old content
// is still there, which is no longer true. Some file systems also refuse fsync
// on a directory.
//
// The result is a new regular file with mode 0600 (less the umask) owned by
// the caller; a symbolic link at the target is replaced, not followed. The
// routine takes no lock: callers serialise writes to one target. It blocks.

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/inventory/errors.hpp"

namespace corvane::core::inventory {

std::expected<void, InventoryError> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvane::core::inventory
