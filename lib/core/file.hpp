#pragma once

// The one way the program reads and replaces files that come from outside.
//
// read_bounded opens without blocking (a named pipe cannot hang it), refuses
// anything but a regular file (a FIFO, /dev/zero, a folder, a socket; a
// symbolic link is followed and judged by what it points at) and never reads
// past its limit. replace_atomic writes a temporary file in the target's
// folder, syncs it, renames it over the target and syncs the folder, so a
// reader, a crash or a power loss sees either the whole old content or the
// whole new one.
//
// Both block: from a coroutine, call them through rt::spawn_blocking. Errors
// are a plain record; each area turns it into its own message texts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace corvane::core {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

enum class FileStep {
    open,           // opening the file to read it
    stat,           // reading its metadata
    not_regular,    // it is a FIFO, a device, a folder or a socket
    too_large,      // it holds more than the limit
    read,           // reading its bytes
    create_folder,  // creating a missing folder of the target
    create_temp,    // creating the temporary file beside the target
    write,          // writing the temporary file
    sync,           // syncing the temporary file
    rename,         // renaming it onto the target
};

struct FileError {
    FileStep step = FileStep::open;
    // The path the step failed on: the file read, the folder created, the
    // temporary file written, or the target renamed onto.
    std::filesystem::path path;
    std::error_code errc;
    // For too_large: at least how many bytes the file holds, and the limit.
    std::uint64_t size = 0;
    std::uint64_t limit = 0;

    FileStep kind() const { return step; }
    // A plain English text for logs and for areas without texts of their own:
    // the system's error and the path, or the size and the limit.
    std::string message() const;
};

// Opens a file to read it without blocking on a FIFO, and refuses anything
// but a regular file (not_regular), as read_bounded does; for readers that
// stream a file too large to hold whole. The descriptor is left blocking.
std::expected<UniqueFd, FileError> open_regular(const std::filesystem::path& path);
// As open_regular, for `name` inside the open folder `dirfd`, never through a
// link: a link in the name's place fails the open (ELOOP).
std::expected<UniqueFd, FileError> open_regular_at(int dirfd, const std::string& name);

// The whole file, at most `limit` bytes. A file that grows past the limit
// while it is read is refused like one that was too large from the start.
std::expected<std::string, FileError> read_bounded(const std::filesystem::path& path, std::uint64_t limit);

struct ReplaceOptions {
    // Mode of the new file (less the umask) and of any folder created for it.
    mode_t file_mode = 0600;
    mode_t folder_mode = 0700;
};

// Replaces `path` with `bytes`. Missing folders are created; a symbolic link
// at the target is replaced, not followed. On every error the target is
// untouched and no temporary file is left behind. A failed sync of the folder
// after the rename is not reported: the new content is already in place. The
// routine takes no lock: callers serialise writes to one target.
std::expected<void, FileError> replace_atomic(const std::filesystem::path& path, std::string_view bytes,
                                              ReplaceOptions options = {});

}  // namespace corvane::core
