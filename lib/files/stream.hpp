#pragma once

// The byte stream under the SFTP client: an SSH channel running the "sftp"
// subsystem, or in tests a socket to a local sftp-server.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "rt/watch.hpp"

namespace corvane::ssh {
class SubsystemStream;
}

namespace corvane::files {

// Errors are the underlying stream's text. Reads and writes may run at the
// same time from different coroutines, but not two reads or two writes.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Empty at the end of the stream.
    virtual asio::awaitable<std::expected<std::string, std::string>> read_some(std::size_t max_bytes) = 0;
    // The same into `dst`, which must outlive the read: the number of bytes,
    // zero at the end.
    virtual asio::awaitable<std::expected<std::size_t, std::string>> read_into(std::span<char> dst) = 0;
    virtual asio::awaitable<std::expected<void, std::string>> write_all(std::string bytes) = 0;
    // End of input towards the peer.
    virtual asio::awaitable<std::expected<void, std::string>> shutdown() = 0;
};

// The SSH subsystem channel as a ByteStream.
std::shared_ptr<ByteStream> subsystem_byte_stream(std::shared_ptr<ssh::SubsystemStream> stream);

// A connected Unix stream socket (a socketpair end) as a ByteStream; takes the
// descriptor.
std::shared_ptr<ByteStream> fd_byte_stream(const asio::any_io_executor& ex, int fd);

// The closed state of one file session: false while its stream is usable,
// true once it has ended; never set back. Clones share the value.
class ClosedFlag {
public:
    // A new open flag with a receiver subscribed to it.
    static std::pair<ClosedFlag, rt::Watch<bool>::Receiver> create();

    void mark_closed() const;
    bool is_closed() const;
    rt::Watch<bool>::Receiver subscribe() const;

private:
    struct State;
    explicit ClosedFlag(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

// The stream under the client, marking the session closed when the stream
// ends, fails or is shut down.
std::shared_ptr<ByteStream> watched_stream(std::shared_ptr<ByteStream> inner, ClosedFlag flag);

}  // namespace corvane::files
