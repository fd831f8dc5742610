#pragma once

// Byte streams over the channels of one connection. libssh serves one session
// from one thread at a time, so everything here runs on the connection's
// strand (the actor's), interleaved with the actor and with other channels.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "rt/watch.hpp"
#include "ssh/connection.hpp"
#include "ssh/dispatch.hpp"
#include "ssh/error.hpp"

namespace corvane::ssh {

// A coroutine that runs on a connection's strand. Dropping the handle leaves
// it running; `abort` cancels it at its current or next wait.
class StrandTask {
public:
    StrandTask() = default;
    static StrandTask spawn(const asio::any_io_executor& strand, asio::awaitable<void> body);

    explicit operator bool() const noexcept { return m_state != nullptr; }
    // Thread-safe; harmless once the coroutine has ended.
    void abort() const;
    bool is_finished() const;
    // Waits for the coroutine to end, however it ends.
    asio::awaitable<void> join() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// One confirmed channel as a stream of messages and a sink of bytes. Create,
// use and destroy it on the channel's strand only.
class ChannelIo {
public:
    explicit ChannelIo(std::shared_ptr<Channel> channel);
    ~ChannelIo();
    ChannelIo(const ChannelIo&) = delete;
    ChannelIo& operator=(const ChannelIo&) = delete;

    const asio::any_io_executor& strand() const noexcept { return m_channel->strand(); }

    // The next message: output (standard output, else standard error: what
    // libssh has until it would block, at most `max_bytes` at a time), exit
    // status or signal, then end-of-file and close. Bytes are read from libssh
    // only when asked for, so a reader that does not ask keeps the server's
    // window shut. Nothing once the channel or the connection is gone.
    asio::awaitable<std::optional<session::ChannelMessage>> next_message(std::size_t max_bytes);

    // Standard output straight into `dst`, for a byte stream that wants no
    // message per read: at most `max_bytes`, zero at end-of-file, close or
    // failure. Standard error, exit status and signal are dropped.
    asio::awaitable<std::size_t> read_output(char* dst, std::size_t max_bytes);

    // Hands all bytes to the channel as its window allows and flushes them;
    // the error is libssh's text.
    asio::awaitable<std::expected<void, std::string>> write_all(std::string_view bytes);

    // Channel requests with want-reply; the error is libssh's text, and
    // `refused` tells a refusal by the server from a failure to send.
    struct RequestError {
        std::string text;
        bool refused = false;
        // The channel got end-of-file or was closed, or the connection went,
        // while the answer was awaited.
        bool channel_ended = false;
        bool connection_lost = false;
    };
    asio::awaitable<std::expected<void, RequestError>> request_agent_forwarding();
    asio::awaitable<std::expected<void, RequestError>> request_pty(const std::string& term,
                                                                   std::uint16_t cols, std::uint16_t rows);
    asio::awaitable<std::expected<void, RequestError>> request_shell();
    asio::awaitable<std::expected<void, RequestError>> request_subsystem(const std::string& name);

    std::expected<void, std::string> window_change(std::uint16_t cols, std::uint16_t rows);
    std::expected<void, std::string> send_eof();

    // Lets the server send up to `bytes` ahead of the reader, where libssh
    // by itself allows 1.28 MB and tops it up only once less than half is
    // left: too little for a bulk stream over a long round trip. The window
    // is topped up by the reads, after half of it was read, so a reader that
    // does not ask still shuts it. Before the first read.
    void set_receive_window(std::uint32_t bytes);

private:
    static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self);
    static void on_exit_status(ssh_session, ssh_channel, int status, void* self);
    static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg,
                               const char* lang, void* self);
    template <typename F>
    asio::awaitable<std::expected<void, RequestError>> request(F call);
    // Takes what libssh holds, first growing the window to `m_window` when
    // half of it was read: libssh grows it to what one read asks for.
    int read_topping_up();
    std::shared_ptr<Channel> m_channel;
    ssh_channel_callbacks_struct m_callbacks{};
    std::deque<session::ChannelMessage> m_events;  // from the callbacks, while libssh pumps
    std::vector<char> m_buffer;
    // Output handed out since this channel last waited or yielded the strand.
    std::size_t m_unyielded = 0;
    // libssh holds standard error output; without it, reading standard error
    // would only make libssh poll the socket once more.
    bool m_stderr_waiting = false;
    bool m_eof_told = false;
    bool m_close_told = false;
    // The receive window asked for, none for libssh's own.
    std::uint32_t m_window = 0;
    bool m_window_grown = false;
    // Read out of libssh since the window was last grown.
    std::uint64_t m_window_read = 0;
    // A read that grows the window may take up to the window at once: the
    // part the caller did not ask for yet waits here.
    std::unique_ptr<char[]> m_window_buffer;
    std::size_t m_spill_at = 0;
    std::size_t m_spill_end = 0;
};

// A subsystem (SFTP, NETCONF, ...) on a session channel of its own: a byte
// stream both ways. Usable from any executor; the work runs on the
// connection's strand.
class SubsystemStream {
public:
    // Opens the channel (15 s) and starts the subsystem; a server that will
    // not start it gives the subsystem-refused error.
    static asio::awaitable<std::expected<std::shared_ptr<SubsystemStream>, SshError>> open(
        std::shared_ptr<Connection> connection, std::string name);
    ~SubsystemStream();
    SubsystemStream(const SubsystemStream&) = delete;
    SubsystemStream& operator=(const SubsystemStream&) = delete;

    // At most `max_bytes` of the subsystem's output; empty at its end. What it
    // writes to standard error is dropped.
    asio::awaitable<std::expected<std::string, SshError>> read_some(std::size_t max_bytes = 32768);
    // The same into the caller's buffer, which must outlive the read: the
    // number of bytes, zero at the end.
    asio::awaitable<std::expected<std::size_t, SshError>> read_into(char* dst, std::size_t max_bytes);
    asio::awaitable<std::expected<void, SshError>> write_all(std::string bytes);
    // End of input towards the subsystem.
    asio::awaitable<std::expected<void, SshError>> send_eof();

private:
    explicit SubsystemStream(std::shared_ptr<ChannelIo> io) : m_io(std::move(io)) {}
    std::shared_ptr<ChannelIo> m_io;
};

// A ChannelIo made on the channel's strand.
asio::awaitable<std::shared_ptr<ChannelIo>> make_channel_io(std::shared_ptr<Channel> channel);

}  // namespace corvane::ssh
