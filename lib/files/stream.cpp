/*
 * Gives the file code one ByteStream interface over different transports, with errors reduced to
 * their message text. One stream forwards to an SSH subsystem, another drives a local socket on
 * its own strand, and a third wraps either of them and raises a ClosedFlag when it sees the stream
 * end or fail. Copies of a flag share one state, so whoever holds one can ask for it or subscribe
 * to it while the stream is used elsewhere.
 */
#include "files/stream.hpp"

#include <atomic>

#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/log.hpp"
#include "rt/use_tuple.hpp"
#include "ssh/shell_channel.hpp"

namespace corvane::files {

namespace {

class SubsystemByteStream final : public ByteStream {
public:
    explicit SubsystemByteStream(std::shared_ptr<ssh::SubsystemStream> stream)
        : m_stream(std::move(stream)) {}

    asio::awaitable<std::expected<std::string, std::string>> read_some(std::size_t max_bytes) override {
        auto r = co_await m_stream->read_some(max_bytes);
        if (!r) co_return std::unexpected(r.error().message());
        co_return std::move(*r);
    }
    asio::awaitable<std::expected<std::size_t, std::string>> read_into(std::span<char> dst) override {
        auto r = co_await m_stream->read_into(dst.data(), dst.size());
        if (!r) co_return std::unexpected(r.error().message());
        co_return *r;
    }
    asio::awaitable<std::expected<void, std::string>> write_all(std::string bytes) override {
        auto r = co_await m_stream->write_all(std::move(bytes));
        if (!r) co_return std::unexpected(r.error().message());
        co_return std::expected<void, std::string>{};
    }
    // An SSH EOF ends only the sending direction; the peer may still send.
    asio::awaitable<std::expected<void, std::string>> shutdown() override {
        auto r = co_await m_stream->send_eof();
        if (!r) co_return std::unexpected(r.error().message());
        co_return std::expected<void, std::string>{};
    }

private:
    std::shared_ptr<ssh::SubsystemStream> m_stream;
};

// The socket lives on a strand of its own, so a read and a write started from
// different threads never touch it at the same time. A socket rather than a
// plain descriptor: its writes to a peer that is gone fail with EPIPE instead
// of raising SIGPIPE.
class FdByteStream final : public ByteStream {
public:
    // Takes over the descriptor in either case: the socket closes it later, or, if assign fails,
    // it is closed here because the socket never took it. After such a failure the socket is not
    // open, and operations on it return errors.
    FdByteStream(const asio::any_io_executor& ex, int fd)
        : m_strand(asio::make_strand(ex)), m_socket(m_strand) {
        std::error_code ec;
        m_socket.assign(asio::local::stream_protocol(), fd, ec);
        if (ec) ::close(fd);
    }

    asio::awaitable<std::expected<std::string, std::string>> read_some(std::size_t max_bytes) override {
        co_return co_await on_strand(read_impl(max_bytes));
    }
    asio::awaitable<std::expected<std::size_t, std::string>> read_into(std::span<char> dst) override {
        co_return co_await on_strand(read_into_impl(dst));
    }
    asio::awaitable<std::expected<void, std::string>> write_all(std::string bytes) override {
        co_return co_await on_strand(write_impl(std::move(bytes)));
    }
    asio::awaitable<std::expected<void, std::string>> shutdown() override {
        co_return co_await on_strand(shutdown_impl());
    }

private:
    // An awaitable does not start until it is awaited or spawned, so the body of `op` runs on the
    // strand from its first line. While it waits for the socket the strand is free, so a pending
    // read does not hold up a write.
    template <typename T>
    asio::awaitable<T> on_strand(asio::awaitable<T> op) {
        // The empty slot keeps the caller's cancellation from reaching the operation: once
        // started, it runs to its own end.
        co_return co_await asio::co_spawn(
            m_strand, std::move(op),
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    }

    // One buffer for every read (reads are one at a time, on the strand): a
    // short reply then costs its own bytes, not a fresh zeroed buffer of the
    // largest size asked for.
    asio::awaitable<std::expected<std::string, std::string>> read_impl(std::size_t max_bytes) {
        // At least one byte is asked for, because a read of size 0 would complete with nothing and
        // look like the end of the stream. The buffer grows to the largest size asked for and does
        // not shrink.
        if (m_read_buffer.size() < std::max<std::size_t>(max_bytes, 1))
            m_read_buffer.resize(std::max<std::size_t>(max_bytes, 1));
        auto [ec, n] = co_await m_socket.async_read_some(
            asio::buffer(m_read_buffer.data(), std::max<std::size_t>(max_bytes, 1)), rt::use_tuple);
        // The end of the stream is an empty string, not an error; read_into_impl reports it as 0.
        if (ec == asio::error::eof) co_return std::string();
        if (ec) co_return std::unexpected(ec.message());
        co_return std::string(m_read_buffer.data(), n);
    }
    asio::awaitable<std::expected<std::size_t, std::string>> read_into_impl(std::span<char> dst) {
        if (dst.empty()) co_return 0;
        auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(dst.data(), dst.size()), rt::use_tuple);
        if (ec == asio::error::eof) co_return 0;
        if (ec) co_return std::unexpected(ec.message());
        co_return n;
    }
    // `bytes` is held by value in the coroutine frame, so the buffer stays valid until the write
    // completes.
    asio::awaitable<std::expected<void, std::string>> write_impl(std::string bytes) {
        // async_write repeats until everything is out or an error occurs, so the count adds
        // nothing to `ec`.
        auto [ec, n] = co_await asio::async_write(m_socket, asio::buffer(bytes), rt::use_tuple);
        (void)n;
        if (ec) co_return std::unexpected(ec.message());
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<std::expected<void, std::string>> shutdown_impl() {
        std::error_code ec;
        // Only the sending side is shut down; replies can still be read.
        m_socket.shutdown(asio::socket_base::shutdown_send, ec);
        if (ec) co_return std::unexpected(ec.message());
        co_return std::expected<void, std::string>{};
    }

    // Declared before the socket, which is constructed from it.
    asio::strand<asio::any_io_executor> m_strand;
    asio::local::stream_protocol::socket m_socket;
    std::string m_read_buffer;
};

// Passes each call to the inner stream and returns its result unchanged, but marks the flag first,
// so a caller who sees the end or an error finds the flag already set.
class WatchedStream final : public ByteStream {
public:
    WatchedStream(std::shared_ptr<ByteStream> inner, ClosedFlag flag)
        : m_inner(std::move(inner)), m_flag(std::move(flag)) {}

    asio::awaitable<std::expected<std::string, std::string>> read_some(std::size_t max_bytes) override {
        auto r = co_await m_inner->read_some(max_bytes);
        if (!r || r->empty()) m_flag.mark_closed();
        co_return r;
    }
    asio::awaitable<std::expected<std::size_t, std::string>> read_into(std::span<char> dst) override {
        auto r = co_await m_inner->read_into(dst);
        if (!r || *r == 0) m_flag.mark_closed();
        co_return r;
    }
    asio::awaitable<std::expected<void, std::string>> write_all(std::string bytes) override {
        auto r = co_await m_inner->write_all(std::move(bytes));
        if (!r) m_flag.mark_closed();
        co_return r;
    }
    asio::awaitable<std::expected<void, std::string>> shutdown() override {
        auto r = co_await m_inner->shutdown();
        // Marked whether or not the shutdown worked: the session is over for its watchers even if
        // the inner stream could still be read.
        m_flag.mark_closed();
        co_return r;
    }

private:
    std::shared_ptr<ByteStream> m_inner;
    ClosedFlag m_flag;
};

}  // namespace

std::shared_ptr<ByteStream> subsystem_byte_stream(std::shared_ptr<ssh::SubsystemStream> stream) {
    return std::make_shared<SubsystemByteStream>(std::move(stream));
}

// The descriptor must be a local stream socket, and the caller must not close it afterwards.
std::shared_ptr<ByteStream> fd_byte_stream(const asio::any_io_executor& ex, int fd) {
    return std::make_shared<FdByteStream>(ex, fd);
}

// The atomic answers is_closed() at once, while the channel wakes those who wait. Nothing sets
// `closed` back to false.
struct ClosedFlag::State {
    explicit State(rt::Watch<bool>::Sender s) : tx(std::move(s)) {}
    rt::Watch<bool>::Sender tx;
    std::atomic<bool> closed{false};
};

std::pair<ClosedFlag, rt::Watch<bool>::Receiver> ClosedFlag::create() {
    auto [tx, rx] = rt::Watch<bool>::channel(false);
    return {ClosedFlag(std::make_shared<State>(std::move(tx))), std::move(rx)};
}

void ClosedFlag::mark_closed() const {
    // exchange returns the old value, so just one caller logs even when several race. The atomic
    // is set before the send, so a receiver woken by it already sees is_closed() as true.
    if (!m_state->closed.exchange(true)) CORVANE_LOG_DEBUG("files::session", "files session stream closed");
    // Written every time, so every call wakes the receivers.
    m_state->tx.send(true);
}

bool ClosedFlag::is_closed() const {
    return m_state->closed.load();
}

rt::Watch<bool>::Receiver ClosedFlag::subscribe() const {
    return m_state->tx.subscribe();
}

// Only calls made through the returned stream can mark the flag; using `inner` directly bypasses
// it.
std::shared_ptr<ByteStream> watched_stream(std::shared_ptr<ByteStream> inner, ClosedFlag flag) {
    return std::make_shared<WatchedStream>(std::move(inner), std::move(flag));
}

}  // namespace corvane::files
