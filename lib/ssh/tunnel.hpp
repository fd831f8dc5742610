#pragma once

// Byte streams over SSH channels: the relay between a channel and a local
// stream socket (jump-host tunnels, forwarded agent channels), and the tunnel
// that carries the next hop of a jump chain over a direct-tcpip channel.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "core/file.hpp"
#include "ssh/error.hpp"

namespace corvane::ssh {

class Channel;
class Connection;

struct RelayOptions {
    // Bytes held per direction; a full buffer stops reading from its source.
    std::size_t buffer_size = 128 * 1024;
    // Counts the bytes written into the socket as they go, for whoever reads
    // the other end and wants to know it heard something.
    std::shared_ptr<std::atomic<std::uint64_t>> delivered;
    // Set when the connection is closed: the relay ends at its next turn
    // instead of keeping the SSH session alive for an idle peer.
    std::shared_ptr<const std::atomic<bool>> stop;
};

struct RelayEnd {
    std::uint64_t from_channel = 0;  // written to the socket
    std::uint64_t to_channel = 0;    // read from the socket
    std::optional<std::string> error;
};

// Relays both ways between `channel` and `socket` until both directions have
// reached their end (an end on one side shuts down writing on the other), the
// channel closes, or an error. Runs on the channel's strand; closes neither.
asio::awaitable<RelayEnd> relay(std::shared_ptr<Channel> channel, asio::local::stream_protocol::socket socket,
                                RelayOptions options);

// The socket end of a tunnel, for the next hop's SSH session, and the count of
// bytes delivered to it.
struct TunnelEnd {
    core::UniqueFd fd;
    std::shared_ptr<std::atomic<std::uint64_t>> delivered;
};

// Opens a direct-tcpip channel from `via` to host:port and bridges it to a
// socket pair; the relay runs on its own until either end closes. The error is
// the jump-tunnel error naming the jump host and the target.
asio::awaitable<std::expected<TunnelEnd, SshError>> open_tunnel(Connection& via, std::string host,
                                                                std::uint16_t port);

}  // namespace corvane::ssh
