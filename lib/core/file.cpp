/*
 * Opens, reads and replaces files, with each failure returned as a FileError naming the step and
 * the path. Reading goes through regular_or_refused, which checks the opened descriptor, and then
 * through a loop that stops one byte past the limit. Replacing runs in a fixed order: create
 * folders, check the target, create a temporary file, write, sync, rename, sync the folder.
 * UniqueFd and TempFile clean up on every early return, so the steps themselves carry no cleanup
 * code.
 */
#include "core/file.hpp"
#include "core/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "core/memory.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"

namespace corvane::core {

namespace fs = std::filesystem;

// A negative value means nothing is held, so reset() with its default closes the descriptor and
// leaves the owner empty, and calling it again does nothing.
void UniqueFd::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

std::string FileError::message() const {
    const std::string where = utf8_lossy(path.native());
    switch (step) {
        case FileStep::not_regular:
            return quote_text(where) + " is not a regular file";
        case FileStep::too_large:
            return fmt::format("{} is too large ({} bytes; the limit is {} bytes)", quote_text(where), size,
                               limit);
        default:
            return fmt::format("{} at path {}", errc.message(), quote_text(where));
    }
}

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

FileError fail(FileStep step, const fs::path& path, std::error_code errc = {}) {
    return FileError{step, path, errc};
}

std::error_code kind_error(mode_t mode) {
    if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
    return std::make_error_code(std::errc::invalid_argument);
}

// Takes ownership of the descriptor, so every refusal closes it on return. The type is read with
// fstat from the open descriptor, not from the path, so the answer holds for the very file that
// will be read even if the name is changed meanwhile. O_NONBLOCK was needed for the open alone and
// is cleared once the file is known to be regular.
std::expected<UniqueFd, FileError> regular_or_refused(UniqueFd fd, const fs::path& path) {
    if (!fd) return std::unexpected(fail(FileStep::open, path, last_error()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(fail(FileStep::stat, path, last_error()));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(fail(FileStep::not_regular, path, kind_error(st.st_mode)));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::expected<UniqueFd, FileError> open_regular(const fs::path& path) {
    // Non-blocking so that opening a FIFO with no writer returns at once; it
    // is then refused like every other file that is not regular.
    return regular_or_refused(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)),
                              path);
}

std::expected<UniqueFd, FileError> open_regular_at(int dirfd, const std::string& name) {
    return regular_or_refused(
        UniqueFd(::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)),
        name);
}

std::expected<std::string, FileError> read_bounded(const fs::path& path, std::uint64_t limit) {
    UniqueFd fd = TRY(open_regular(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(fail(FileStep::stat, path, last_error()));

    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    auto too_large = [&](std::uint64_t seen) {
        FileError e = fail(FileStep::too_large, path, std::make_error_code(std::errc::file_too_large));
        e.size = seen;
        e.limit = limit;
        return std::unexpected(std::move(e));
    };
    if (size > limit) return too_large(size);

    // One byte past the limit tells a file that grew while it was read.
    const std::uint64_t cap = limit + 1;
    // The extra byte lets end of file show without growing the buffer: a 10-byte file under a
    // limit of 100 gets 11 bytes, the first read can fill 10 and the next returns 0. A file that
    // reports size 0 starts with one byte and grows by doubling.
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, cap));
    std::string bytes;
    // Reserving first gives the advice an address to work on before resize writes zeros over the
    // memory and so touches its pages.
    bytes.reserve(first);
    advise_huge_pages(bytes.data(), first);
    bytes.resize(first);
    std::size_t got = 0;
    for (;;) {
        // A full buffer means there may be more to read. At cap, which is limit + 1 bytes, the
        // file is already known to be too large, so reading stops there; below it the buffer
        // doubles, but not past cap.
        if (got == bytes.size()) {
            if (bytes.size() >= cap) break;
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, bytes.size() * 2)));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fail(FileStep::read, path, last_error()));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // The loop stops at limit + 1, so got understates a file that grew further. A second fstat
    // supplies the larger figure for the message, and got stands in if that call fails.
    if (got > limit) {
        std::uint64_t now = got;
        if (::fstat(fd.get(), &st) == 0)
            now = std::max<std::uint64_t>(now, static_cast<std::uint64_t>(st.st_size));
        return too_large(now);
    }
    // Cuts off the zero-filled tail that no read reached.
    bytes.resize(got);
    return bytes;
}

namespace {

constexpr int max_name_attempts = 65536;

fs::path random_temp_name(const fs::path& folder) {
    static constexpr std::string_view name_chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, so concurrent calls share no state and need no lock.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, name_chars.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += name_chars[pick(rng)];
    return folder / name;
}

// Creates each missing folder of the chain with `mode`; existing ones are left as they are.
std::expected<void, FileError> create_folders(const fs::path& folder, mode_t mode) {
    // An empty path stands for the working directory; it also ends the recursion for a relative
    // chain such as a/b, whose parents are a and then the empty path.
    if (folder.empty()) return {};
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(
            fail(FileStep::create_folder, folder, std::make_error_code(std::errc::not_a_directory)));
    }
    // Parents come first because mkdir makes one level. The root is its own parent, so the
    // comparison keeps it from recursing forever.
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (auto made = create_folders(folder.parent_path(), mode); !made) return made;
    }
    // EEXIST counts as success: another process may have made the folder since the stat, and for a
    // path like a/b/ the recursion has just made a/b, the same folder.
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        return std::unexpected(fail(FileStep::create_folder, folder, last_error()));
    return {};
}

// Owns the temporary file, both its descriptor and its name, until renamed() is called. It can't
// be copied, since two owners would each unlink the same path.
class TempFile {
public:
    TempFile(UniqueFd fd, fs::path path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Removes the file unless it was renamed into place.
    ~TempFile() {
        m_fd.reset();
        if (!m_renamed) ::unlink(m_path.c_str());
    }

    int fd() const { return m_fd.get(); }
    const fs::path& path() const { return m_path; }
    void renamed() { m_renamed = true; }

private:
    UniqueFd m_fd;
    fs::path m_path;
    bool m_renamed = false;
};

// A write may take fewer bytes than it was given, so the loop drops what was taken and goes on
// with the rest; a call interrupted by a signal is repeated.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void sync_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

}  // namespace

std::expected<void, FileError> replace_atomic(const fs::path& path, std::string_view bytes,
                                              ReplaceOptions options) {
    // A path ending in a slash has no file name and is refused here, before any folder is created.
    if (path.empty() || !path.has_filename())
        return std::unexpected(
            fail(FileStep::rename, path, std::make_error_code(std::errc::invalid_argument)));

    // A bare file name has an empty folder: the working directory.
    const fs::path folder = path.parent_path();
    TRY(create_folders(folder, options.folder_mode));

    // The rename would put the file in place of a FIFO, a device node or a
    // socket someone else relies on: with root's rights, /dev/zero itself.
    if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) &&
                          !S_ISDIR(st.st_mode))
        return std::unexpected(fail(FileStep::not_regular, path, kind_error(st.st_mode)));

    // TempFile can be neither copied nor moved, so the optional lets the loop build it in place
    // and keep it after the loop ends.
    std::optional<TempFile> temp;
    for (int attempt = 0; attempt < max_name_attempts && !temp; ++attempt) {
        fs::path name = random_temp_name(folder);
        // O_EXCL makes the open fail if the name is taken, even by a symbolic link, so an existing
        // file is not overwritten. That case alone leads to another random name; other errors end
        // the call.
        UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, options.file_mode));
        if (fd) {
            temp.emplace(std::move(fd), std::move(name));
        } else if (errno != EEXIST) {
            return std::unexpected(fail(FileStep::create_temp, name, last_error()));
        }
    }
    if (!temp)
        return std::unexpected(
            fail(FileStep::create_temp, folder, std::make_error_code(std::errc::file_exists)));

    if (auto written = write_all(temp->fd(), bytes); !written)
        return std::unexpected(fail(FileStep::write, temp->path(), written.error()));
    // The content must reach the disk before the rename; otherwise a crash could leave the
    // target's name on a file whose bytes were not yet stored.
    if (::fsync(temp->fd()) != 0) return std::unexpected(fail(FileStep::sync, temp->path(), last_error()));
    if (::rename(temp->path().c_str(), path.c_str()) != 0)
        return std::unexpected(fail(FileStep::rename, path, last_error()));
    // The temporary name no longer belongs to this call after the rename. Without this the
    // destructor would unlink it, and another writer could have taken the same name by then.
    temp->renamed();
    temp.reset();

    sync_folder(folder);
    return {};
}

std::expected<void, FileError> create_private_folders(const fs::path& folder) {
    return create_folders(folder, 0700);
}

}  // namespace corvane::core
