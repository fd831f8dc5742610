/*
 * Opens the file, writes all the bytes and returns the error that stopped it, or an empty code on
 * success.
 */
#include "core/private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::core {

std::error_code write_private(const std::filesystem::path& path, std::string_view bytes, PrivateWrite how) {
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no reader: it fails with
    // ENXIO instead.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                      (how == PrivateWrite::append ? O_APPEND : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return {errno, std::system_category()};
    std::error_code ec;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = {errno, std::system_category()};
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ec;
}

}  // namespace corvane::core
