/*
 * Lists, opens, makes, renames and deletes local folders and files. The blocking functions make
 * the system calls and hand back a value or a FilesError; the coroutines below them pack their
 * arguments into a closure and run it on the blocking pool, mostly through on_pool, which also
 * turns an exception into a FilesError. Work inside a folder goes through its open descriptor and
 * not its path, so the folder stays the same one even if its path is changed meanwhile. Both
 * listings share for_each_entry, and a recursive delete rests on empty_folder.
 */
#include "files/localfs.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.hpp"
#include "core/utf8.hpp"
#include "rt/blocking.hpp"

namespace corvane::files::localfs {

namespace {

constexpr std::string_view background_failed = "background task failed";

// Owns a DIR stream made from a descriptor.
struct DirStream {
    explicit DirStream(DIR* d) : dir(d) {}
    ~DirStream() {
        // Closes the descriptor under the stream too, which is why callers open the stream on a
        // duplicate. A null stream, from a failed fdopendir, is left alone.
        if (dir) ::closedir(dir);
    }
    // A copy would close the same stream twice.
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    DIR* dir;
};

// Whole seconds since 1970, the fraction dropped. A time before that gives none: -1 becomes
// nullopt, while 0 is kept.
std::optional<std::int64_t> mtime_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// The symlink case can only arise when `st` was read without following links, as for_each_entry
// does. Pipes, sockets and devices become `other`.
EntryKind kind_of(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return EntryKind::dir;
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    if (S_ISLNK(st.st_mode)) return EntryKind::symlink;
    return EntryKind::other;
}

// Expects an absolute path without a trailing slash, as realpath gives. "/usr/lib" has its last
// slash at 4 and yields "/usr"; "/usr" has it at 0 and yields "/"; the root itself has no parent
// and yields an empty string.
std::string canonical_parent(const std::string& canonical) {
    if (canonical == "/") return {};
    const auto slash = canonical.rfind('/');
    return slash == 0 ? std::string("/") : canonical.substr(0, slash);
}

// Empties the open folder `dirfd`: every entry is examined where it is,
// through the folder's descriptor, so a link swapped in meanwhile is removed
// as a link, never followed.
int empty_folder(int dirfd) {
    // fdopendir takes over the descriptor it is given, so it gets a duplicate; `dirfd` stays the
    // caller's and is still needed below for fstatat and unlinkat.
    const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return errno;
    DirStream stream(::fdopendir(dup));
    if (!stream.dir) {
        // Saved first, since close may change errno. The failed fdopendir did not take the
        // duplicate, so it is closed here.
        const int e = errno;
        ::close(dup);
        return e;
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It must be cleared on each round, because a call in the round before may have left
        // ENOENT there. At the end this makes the return value 0.
        errno = 0;
        const dirent* ent = ::readdir(stream.dir);
        if (!ent) return errno;
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dirfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Someone else removed the entry first, which is the result wanted anyway.
            if (errno == ENOENT) continue;
            return errno;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if a link has replaced the folder since fstatat
            // looked at it. Each level of nesting keeps this descriptor and its duplicate open
            // until the level is done.
            core::UniqueFd child(
                ::openat(dirfd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) return errno;
            // The child has to be empty before AT_REMOVEDIR can take it away. The first error ends
            // the whole delete, and what was removed before it stays removed.
            if (const int e = empty_folder(child.get()); e != 0) return e;
            if (::unlinkat(dirfd, ent->d_name, AT_REMOVEDIR) != 0) return errno;
        } else if (::unlinkat(dirfd, ent->d_name, 0) != 0 && errno != ENOENT) {
            return errno;
        }
    }
}

// Calls `f` with each entry of the open folder `fd` but "." and "..", and its
// own metadata (links not followed), up to `cap` entries; `truncated` tells
// that more were left. An entry gone meanwhile is passed over. Returns the
// error of opening the folder's stream, else 0.
template <typename F>
int for_each_entry(int fd, std::size_t cap, bool& truncated, F&& f) {
    // If the duplicate cannot be made, the stream stays null and the branch below returns the
    // errno that fcntl left.
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DirStream stream(dup >= 0 ? ::fdopendir(dup) : nullptr);
    if (!stream.dir) {
        const int e = errno;
        if (dup >= 0) ::close(dup);
        return e;
    }
    std::size_t seen = 0;
    for (;;) {
        const dirent* ent = ::readdir(stream.dir);
        if (!ent) return 0;
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        // Tested only once a further entry has been read, so a folder with exactly `cap` entries
        // is not marked as truncated. With a cap of 2, a third entry sets the flag and is not
        // passed on.
        if (seen == cap) {
            truncated = true;
            return 0;
        }
        struct stat st {};
        if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Counted after fstatat, so an entry that could not be examined takes no place under the
        // cap.
        ++seen;
        // The dirent belongs to the stream and may be overwritten by the next readdir, so `f` must
        // copy what it wants to keep.
        f(*ent, st);
    }
}

// Runs `f` on the blocking pool; `f` must return std::expected<T, FilesError>, and its own errors
// pass through unchanged. A std::exception from the await becomes a local error with a fixed text,
// its own wording dropped. `op` is only a view held across the suspension, so callers give
// literals.
template <typename T, typename F>
asio::awaitable<std::expected<T, FilesError>> on_pool(std::string_view op, std::string path, F f) {
    try {
        co_return co_await rt::spawn_blocking(std::move(f));
    } catch (const std::exception&) {
        co_return std::unexpected(FilesError::local(op, std::move(path), std::string(background_failed)));
    }
}

}  // namespace

std::string display(const std::string& path) {
    return core::utf8_lossy(path);
}

Json to_json(const std::vector<LocalRoot>& roots) {
    Json out = Json::array();
    for (const auto& r : roots) {
        Json j = Json::object();
        j["path"] = r.path;
        j["label"] = r.label;
        out.push_back(std::move(j));
    }
    return out;
}

// The path is resolved before anything else, so the listing shows the real folder and its real
// parent. If "/home/a/link" points to "/srv/data", the path is "/srv/data" and the parent "/srv",
// not "/home/a".
std::expected<DirListing, FilesError> list_dir_blocking(const std::string& path, std::size_t cap) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::unexpected(local_err("list", display(path), errno));
    const std::string canonical = resolved;
    core::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        // O_DIRECTORY makes opening anything but a folder fail with ENOTDIR, which gets a plain
        // text in place of the system's.
        if (errno == ENOTDIR)
            return std::unexpected(FilesError::local("list", display(canonical), "not a directory"));
        return std::unexpected(local_err("list", display(canonical), errno));
    }
    DirListing listing;
    listing.path = display(canonical);
    // At the root, parent keeps its default, since there is nothing above to go to.
    if (canonical != "/") listing.parent = display(canonical_parent(canonical));
    const int e =
        for_each_entry(fd.get(), cap, listing.truncated, [&](const dirent& ent, const struct stat& st) {
            FileEntry entry;
            // Replaces bytes that are not UTF-8, so this name is fit for showing but may differ
            // from the one on disk; list_open_dir_blocking keeps the exact bytes.
            entry.name = core::utf8_lossy(ent.d_name);
            entry.kind = kind_of(st);
            entry.size = static_cast<std::uint64_t>(st.st_size);
            entry.mtime = mtime_of(st);
            entry.perms = perms_of_mode(st.st_mode);
            listing.entries.push_back(std::move(entry));
        });
    if (e != 0) return std::unexpected(local_err("list", display(canonical), e));
    return listing;
}

std::expected<WalkListing, FilesError> list_open_dir_blocking(const SharedFd& dir, const std::string& shown,
                                                              std::size_t cap) {
    WalkListing listing;
    const int e =
        for_each_entry(dir->get(), cap, listing.truncated, [&](const dirent& ent, const struct stat& st) {
            // The name is copied byte for byte, so that it can be handed back to openat and find
            // the same entry.
            listing.entries.push_back(
                WalkEntry{ent.d_name, kind_of(st), static_cast<std::uint64_t>(st.st_size)});
        });
    if (e != 0) return std::unexpected(local_err("list", display(shown), e));
    return listing;
}

std::expected<void, FilesError> delete_blocking(const std::string& path, bool recursive) {
    struct stat st {};
    // lstat looks at the link and not its target, so a link to a folder takes the unlink branch
    // below and the target is untouched.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(local_err("delete", display(path), errno));
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return std::unexpected(local_err("delete", display(path), errno));
        return {};
    }
    if (recursive) {
        // O_NOFOLLOW: a link put in the folder's place after the check above
        // is refused rather than emptied.
        core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return std::unexpected(local_err("delete", display(path), errno));
        if (const int e = empty_folder(fd.get()); e != 0)
            return std::unexpected(local_err("delete", display(path), e));
    }
    // Serves both modes. Without `recursive`, a folder that still has entries fails here and loses
    // nothing; with it, an entry added since the emptying makes this fail too.
    if (::rmdir(path.c_str()) != 0) return std::unexpected(local_err("delete", display(path), errno));
    return {};
}

std::expected<SharedFd, FilesError> open_dir_blocking(const std::string& path, bool create) {
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        // Only the error code counts: create_directories also returns false when the folder was
        // already there, which is fine here.
        if (ec) return std::unexpected(local_err("mkdir", display(path), ec.value()));
    }
    auto fd = std::make_shared<core::UniqueFd>(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!*fd) return std::unexpected(local_err("open", display(path), errno));
    return fd;
}

// Has three outcomes: an open folder, an empty optional when a symbolic link holds the name, or an
// error. The empty optional lets the caller tell a link from a failure.
std::expected<std::optional<SharedFd>, FilesError> make_child_dir_blocking(const SharedFd& parent,
                                                                           const std::string& name,
                                                                           const std::string& shown) {
    // EEXIST is let through because it does not say what holds the name; the open below finds out.
    // The process's umask reduces the 0777.
    if (::mkdirat(parent->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(local_err("mkdir", display(shown), errno));
    auto fd = std::make_shared<core::UniqueFd>(
        ::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (*fd) return std::optional<SharedFd>(std::move(fd));
    // Kept for the last return, because fstatat may overwrite errno.
    const int e = errno;
    struct stat st {};
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // For a regular file in the way, mkdirat gives EEXIST, openat ENOTDIR, and this look at
        // the entry leads to EEXIST being reported, which says more than "not a directory".
        if (S_ISLNK(st.st_mode)) return std::optional<SharedFd>();
        // Something else holds the name: the folder cannot be made.
        if (!S_ISDIR(st.st_mode)) return std::unexpected(local_err("mkdir", display(shown), EEXIST));
    }
    // Either a real folder that could not be opened, for instance for lack of permission, or a
    // name that could not be examined; both report the error of the open.
    return std::unexpected(local_err("mkdir", display(shown), e));
}

std::expected<SharedFd, FilesError> open_beneath_blocking(const SharedFd& root,
                                                          const std::vector<std::string>& names,
                                                          const std::string& shown) {
    // With no names the result is `root` itself, sharing its descriptor.
    SharedFd at = root;
    for (const auto& name : names) {
        // One openat for each name, because O_NOFOLLOW guards only the last component of a path:
        // in "a/b" a link at "a" would be followed. Each element must therefore be a single name.
        auto next = std::make_shared<core::UniqueFd>(
            ::openat(at->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!*next) return std::unexpected(local_err("open", display(shown), errno));
        // Lets go of the folder one level up, which closes unless it is the root still held by the
        // caller.
        at = std::move(next);
    }
    return at;
}

std::expected<std::string, FilesError> home() {
    // An empty HOME counts as unset and falls through to the user database.
    if (const char* h = std::getenv("HOME"); h && *h) return display(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return display(pw->pw_dir);
    return std::unexpected(FilesError::local("resolve home", "", "the OS did not report a home directory"));
}

std::vector<LocalRoot> roots_blocking() {
    std::vector<LocalRoot> out;
    // A home folder that cannot be found is left out without an error, so the list still has the
    // filesystem root.
    if (auto h = home()) out.push_back(LocalRoot{*h, "Home"});
    out.push_back(LocalRoot{"/", "Filesystem root"});
    return out;
}

asio::awaitable<bool> is_symlink(std::string path) {
    try {
        auto work = [path = std::move(path)] {
            struct stat st {};
            // A path that is missing or cannot be examined gives false, just as a failed pool task
            // does below.
            return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        };
        co_return co_await rt::spawn_blocking(std::move(work));
    } catch (const std::exception&) {
        co_return false;
    }
}

asio::awaitable<std::expected<bool, FilesError>> exists(std::string path) {
    // Copied and not moved, since display(path) in the co_return still needs it.
    auto work = [path] {
        struct stat st {};
        // stat follows links, so a link whose target is gone counts as absent. Every other stat
        // failure also gives false; an error comes only from the pool.
        return std::expected<bool, FilesError>(::stat(path.c_str(), &st) == 0);
    };
    co_return co_await on_pool<bool>("stat", display(path), std::move(work));
}

asio::awaitable<std::expected<void, FilesError>> mkdir(std::string path) {
    auto work = [path]() -> std::expected<void, FilesError> {
        // Makes one level only, and fails if the name is taken, even by a folder; mkdir_all
        // accepts an existing folder.
        if (::mkdir(path.c_str(), 0777) != 0)
            return std::unexpected(local_err("mkdir", display(path), errno));
        return {};
    };
    co_return co_await on_pool<void>("mkdir", display(path), std::move(work));
}

asio::awaitable<std::expected<void, FilesError>> mkdir_all(std::string path) {
    auto work = [path]() -> std::expected<void, FilesError> {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec) return std::unexpected(local_err("mkdir", display(path), ec.value()));
        return {};
    };
    co_return co_await on_pool<void>("mkdir", display(path), std::move(work));
}

asio::awaitable<std::expected<void, FilesError>> rename(std::string from, std::string to) {
    auto work = [from, to]() -> std::expected<void, FilesError> {
        // An existing file at `to` is replaced in one step. A move to another file system fails
        // with EXDEV, as rename does not copy.
        if (::rename(from.c_str(), to.c_str()) != 0)
            return std::unexpected(local_err("rename", display(from), errno));
        return {};
    };
    co_return co_await on_pool<void>("rename", display(from), std::move(work));
}

asio::awaitable<std::expected<void, FilesError>> remove(std::string path, bool recursive) {
    auto work = [path, recursive] { return delete_blocking(path, recursive); };
    co_return co_await on_pool<void>("delete", display(path), std::move(work));
}

asio::awaitable<std::expected<DirListing, FilesError>> list_dir(std::optional<std::string> path,
                                                                std::size_t cap) {
    std::string target;
    // Trimming serves only this test: a blank path means the home folder, while any other is used
    // with its spaces as given.
    if (path && !core::trim_unicode_space(*path).empty()) {
        target = std::move(*path);
    } else {
        auto h = home();
        if (!h) co_return std::unexpected(std::move(h).error());
        target = std::move(*h);
    }
    auto work = [target, cap] { return list_dir_blocking(target, cap); };
    co_return co_await on_pool<DirListing>("list", "", std::move(work));
}

asio::awaitable<std::vector<LocalRoot>> roots() {
    auto work = [] { return roots_blocking(); };
    // The result type has no room for an error, so on_pool is not used and an exception reaches
    // the awaiting caller.
    co_return co_await rt::spawn_blocking(std::move(work));
}

asio::awaitable<std::expected<SharedFd, FilesError>> open_dir(std::string path, bool create) {
    auto work = [path, create] { return open_dir_blocking(path, create); };
    co_return co_await on_pool<SharedFd>("open", display(path), std::move(work));
}

asio::awaitable<std::expected<std::optional<SharedFd>, FilesError>> make_child_dir(SharedFd parent,
                                                                                   std::string name,
                                                                                   std::string shown) {
    // The closure holds its own reference to `parent`, so the descriptor stays open until the task
    // is done with it, whatever the caller drops meanwhile.
    auto work = [parent, name, shown] { return make_child_dir_blocking(parent, name, shown); };
    co_return co_await on_pool<std::optional<SharedFd>>("mkdir", display(shown), std::move(work));
}

asio::awaitable<std::expected<WalkListing, FilesError>> list_open_dir(SharedFd dir, std::string shown,
                                                                      std::size_t cap) {
    auto work = [dir, shown, cap] { return list_open_dir_blocking(dir, shown, cap); };
    co_return co_await on_pool<WalkListing>("list", display(shown), std::move(work));
}

asio::awaitable<std::expected<SharedFd, FilesError>> open_beneath(SharedFd root,
                                                                  std::vector<std::string> names,
                                                                  std::string shown) {
    // The copied `root` keeps the starting folder open during the walk; the folder returned has
    // its own descriptor and does not depend on it.
    auto work = [root, names, shown] { return open_beneath_blocking(root, names, shown); };
    co_return co_await on_pool<SharedFd>("open", display(shown), std::move(work));
}

}  // namespace corvane::files::localfs
