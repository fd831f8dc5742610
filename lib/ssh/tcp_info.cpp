/*
 * Asks the kernel with a single getsockopt call.
 */
#include "ssh/tcp_info.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace corvane::ssh {

std::optional<std::uint64_t> tcp_bytes_received(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    // The kernel sets size to what it filled; a shorter struct lacks the field.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return std::nullopt;
    return info.tcpi_bytes_received;
}

}  // namespace corvane::ssh
