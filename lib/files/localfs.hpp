#pragma once

// The local side of the file pane and of transfers. The blocking functions
// work relative to open folders and never follow a symbolic link at the entry
// they act on; the async ones run them on the blocking pool.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/json.hpp"
#include "files/error.hpp"
#include "files/types.hpp"

namespace corvane::files::localfs {

struct LocalRoot {
    std::string path;
    std::string label;
};

Json to_json(const std::vector<LocalRoot>& roots);

// A path as text: bytes that are not UTF-8 become U+FFFD.
std::string display(const std::string& path);

std::expected<DirListing, FilesError> list_dir_blocking(const std::string& path, std::size_t cap);
// A symbolic link is removed itself; a recursive delete removes links met
// inside as links and never leaves the folder it was asked to empty.
std::expected<void, FilesError> delete_blocking(const std::string& path, bool recursive);
std::vector<LocalRoot> roots_blocking();
// HOME, else the user database; not resolved or tested.
std::expected<std::string, FilesError> home();

asio::awaitable<bool> is_symlink(std::string path);
asio::awaitable<std::expected<bool, FilesError>> exists(std::string path);
asio::awaitable<std::expected<void, FilesError>> mkdir(std::string path);
asio::awaitable<std::expected<void, FilesError>> mkdir_all(std::string path);
asio::awaitable<std::expected<void, FilesError>> rename(std::string from, std::string to);
asio::awaitable<std::expected<void, FilesError>> remove(std::string path, bool recursive);
// The home folder when no usable path is given.
asio::awaitable<std::expected<DirListing, FilesError>> list_dir(std::optional<std::string> path,
                                                                std::size_t cap);
asio::awaitable<std::vector<LocalRoot>> roots();

}  // namespace corvane::files::localfs
