#pragma once

// The local side of the file pane and of transfers. The blocking functions
// work relative to open folders and never follow a symbolic link at the entry
// they act on; the async ones run them on the blocking pool.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/file.hpp"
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

// An open local folder, shared with the blocking pool's tasks.
using SharedFd = std::shared_ptr<core::UniqueFd>;

// The folder at `path`, made with its parents when missing. The path is the
// user's own choice of destination, so links on the way are followed.
std::expected<SharedFd, FilesError> open_dir_blocking(const std::string& path, bool create);
// Folder `name` in the open folder `parent`, made when missing; none when a
// symbolic link has that name. `shown` names it in errors.
std::expected<std::optional<SharedFd>, FilesError> make_child_dir_blocking(const SharedFd& parent,
                                                                           const std::string& name,
                                                                           const std::string& shown);
// The folder reached from `root` through `names` one at a time, never
// through a link: one planted on the way since the walk made it is refused.
std::expected<SharedFd, FilesError> open_beneath_blocking(const SharedFd& root,
                                                          const std::vector<std::string>& names,
                                                          const std::string& shown);
// The entries of the open folder `dir` (at most `cap`), each under the name
// it has on disk, which may not be UTF-8; kinds are those of the entries
// themselves, links not followed. `shown` names the folder in errors.
struct WalkEntry {
    std::string name;
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0;  // as listed
};
struct WalkListing {
    std::vector<WalkEntry> entries;
    bool truncated = false;
};
std::expected<WalkListing, FilesError> list_open_dir_blocking(const SharedFd& dir, const std::string& shown,
                                                              std::size_t cap);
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
asio::awaitable<std::expected<SharedFd, FilesError>> open_dir(std::string path, bool create);
asio::awaitable<std::expected<std::optional<SharedFd>, FilesError>> make_child_dir(SharedFd parent,
                                                                                   std::string name,
                                                                                   std::string shown);
asio::awaitable<std::expected<WalkListing, FilesError>> list_open_dir(SharedFd dir, std::string shown,
                                                                      std::size_t cap);
asio::awaitable<std::expected<SharedFd, FilesError>> open_beneath(SharedFd root,
                                                                  std::vector<std::string> names,
                                                                  std::string shown);

}  // namespace corvane::files::localfs
