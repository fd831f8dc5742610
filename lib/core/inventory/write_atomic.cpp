/*
 * Writes the bytes to a new file beside the target and renames it over the target. TempFile owns
 * the descriptor and the temporary name from creation on, so each early return closes and unlinks
 * through its destructor; only renamed() turns the unlink off. Data is synced before the rename
 * and the folder after it, and that order must stay.
 */
#include "core/inventory/write_atomic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::core::inventory {

namespace {

constexpr int max_name_attempts = 65536;

// Call it straight after the failed call, before anything else can change errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::filesystem::path random_temp_name(const std::filesystem::path& folder) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, so concurrent callers share no state. A clash of names is caught
    // by O_EXCL, not prevented here.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += alphabet[pick(rng)];
    return folder / name;
}

// "<system error> at path \"<path>\"", the text of failures on the temporary file.
std::string at_path(std::error_code code, const std::filesystem::path& path) {
    return fmt::format("{} at path {:?}", code.message(), utf8_lossy(path.native()));
}

class TempFile {
public:
    TempFile(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
    // A copy would close the same descriptor and unlink the same name a second time.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Removes the file unless it was renamed into place.
    ~TempFile() {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_renamed) ::unlink(m_path.c_str());
    }

    int fd() const { return m_fd; }
    const std::filesystem::path& path() const { return m_path; }
    void renamed() { m_renamed = true; }

private:
    int m_fd;
    std::filesystem::path m_path;
    bool m_renamed = false;
};

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // The signal came before any byte was written, so the same call is repeated.
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // write may take less than asked: of 10 bytes with n = 4, the next round sends the last 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::expected<void, InventoryError> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    // Catches the empty path and a bare root such as "/".
    if (path.empty() || !path.has_relative_path())
        return std::unexpected(InventoryError::io(path, std::make_error_code(std::errc::invalid_argument),
                                                  "inventory path has no parent directory"));

    // A bare file name has an empty folder: the working directory.
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(InventoryError::io(folder, ec));
    }

    std::optional<TempFile> temp;
    for (int attempt = 0; attempt < max_name_attempts && !temp; ++attempt) {
        std::filesystem::path name = random_temp_name(folder);
        // The mode is given at creation, so the content is at no moment readable under wider
        // permissions.
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            temp.emplace(fd, std::move(name));
        } else if (errno != EEXIST) {
            // Saved first, since building the message could change errno; `name` is moved only on
            // success.
            const std::error_code ec = last_error();
            return std::unexpected(InventoryError::io(folder, ec, at_path(ec, name)));
        }
    }
    if (!temp)
        return std::unexpected(InventoryError::io(folder, std::make_error_code(std::errc::file_exists),
                                                  "too many temporary files exist"));

    if (auto written = write_all(temp->fd(), bytes); !written)
        return std::unexpected(
            InventoryError::io(temp->path(), written.error(), at_path(written.error(), temp->path())));

    // Without this, a power loss could leave the new name in place with its data missing.
    if (::fsync(temp->fd()) != 0) return std::unexpected(InventoryError::io(temp->path(), last_error()));

    // Replaces the target in one step, which needs both names on one file system; hence the
    // temporary file in the target's own folder.
    if (::rename(temp->path().c_str(), path.c_str()) != 0)
        return std::unexpected(InventoryError::io(path, last_error()));
    temp->renamed();
    temp.reset();

    sync_folder(folder);
    return {};
}

}  // namespace corvane::core::inventory
