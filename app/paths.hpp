#pragma once

// The per-user folders of the platform, by the XDG Base Directory rules and the
// XDG user-directories file. Nothing here creates a folder; every lookup reads
// the environment anew.

#include <filesystem>
#include <optional>

namespace corvane::app::paths {

// HOME when set and not empty, else the password database's entry for the
// user; none when neither names a folder.
std::optional<std::filesystem::path> home_dir();

// XDG_CONFIG_HOME when it is an absolute path, else ".config" in the home folder.
std::optional<std::filesystem::path> config_dir();

// XDG_DATA_HOME when it is an absolute path, else ".local/share" in the home folder.
std::optional<std::filesystem::path> data_dir();

// XDG_DOWNLOAD_DIR of "user-dirs.dirs" in the configuration folder: "$HOME/…"
// or an absolute path. None when the file or the entry is missing, when the file
// cannot be read (not a regular file, over 64 KiB), or when the entry names the
// home folder itself (the convention for "disabled").
std::optional<std::filesystem::path> downloads_dir();

}  // namespace corvane::app::paths
