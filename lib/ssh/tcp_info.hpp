#pragma once

#include <cstdint>
#include <optional>

namespace corvane::ssh {

// Bytes the kernel has received on a TCP socket, whoever read them; none for
// a socket that is not TCP. Kept apart because the kernel's tcp_info clashes
// with the C library's, which Asio includes.
std::optional<std::uint64_t> tcp_bytes_received(int fd);

}  // namespace corvane::ssh
