#pragma once

// An interactive shell on an SSH connection: a session channel with a
// pseudo-terminal, a reader that publishes on the terminal output, a writer that sends input, size changes
// and end-of-file, and for paged network devices a short task that switches paging off once the device shows
// its prompt.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/inventory/vendor.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "ssh/connection.hpp"
#include "ssh/dispatch.hpp"
#include "ssh/error.hpp"
#include "ssh/shell_channel.hpp"
#include "terminal/output.hpp"

namespace corvane::ssh::session {

using core::inventory::Vendor;

inline constexpr std::size_t command_capacity = 256;

struct ShellOptions {
    // How much the reader takes from libssh at a time: one SSH packet's worth,
    // so the reader forwards what the channel delivers. Benchmarks vary it.
    std::size_t read_size = 32768;
};

struct SessionMeta {
    std::string host;
    std::string username;
    std::string term;
    std::uint16_t port = 0;
    Vendor vendor;
    std::chrono::system_clock::time_point opened_at;
};

namespace cmd {
struct Write {
    Chunk bytes;
};
struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
struct Close {};
}  // namespace cmd
using SessionCmd = std::variant<cmd::Write, cmd::Resize, cmd::Close>;

// The command that turns paging off on the vendor's CLI, newline included;
// nothing for vendors that do not page.
std::optional<std::string_view> paging_command(const Vendor& vendor);

using OutputReceiver = terminal::OutputReceiver;

class Session {
public:
    // Opens the channel (15 s), then requests agent forwarding when the
    // connection's switch is on, the pseudo-terminal and the shell (15 s).
    // A pseudo-terminal or shell the server refuses fails the open.
    static asio::awaitable<std::expected<std::shared_ptr<Session>, SshError>> open(
        std::shared_ptr<Connection> connection, std::string term, std::uint16_t cols, std::uint16_t rows,
        Vendor vendor, ShellOptions options);

    // Stops the reader and the writer if they still run.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionMeta& meta() const noexcept { return m_meta; }
    // Its closed flag turns true when the reader has ended, however it ends.
    const terminal::Output& output() const noexcept { return m_output; }

    asio::awaitable<std::expected<void, SshError>> send_input(std::string bytes);
    asio::awaitable<std::expected<void, SshError>> resize(std::uint16_t cols, std::uint16_t rows);
    // For the sole owner: asks the writer to send end-of-file (when the queue
    // has room), lets it drain for up to 2 s, then stops both tasks.
    asio::awaitable<void> close();

private:
    Session() = default;
    std::optional<rt::Mpsc<SessionCmd>::Sender> commands() const;

    SessionMeta m_meta;
    terminal::Output m_output;
    mutable std::mutex m_mutex;
    std::optional<rt::Mpsc<SessionCmd>::Sender> m_commands;
    StrandTask m_reader;
    StrandTask m_writer;
};

// The task bodies, run on the connection's strand.
asio::awaitable<void> reader_loop(std::shared_ptr<ChannelIo> io, terminal::Feed feed, std::size_t read_size);
using SetupReply = rt::Oneshot<std::optional<SshError>>;  // nothing: success
asio::awaitable<void> writer_loop(std::shared_ptr<ChannelIo> io, std::string term, std::uint16_t cols,
                                  std::uint16_t rows, bool forward_agent, SetupReply::Sender setup,
                                  rt::Mpsc<SessionCmd>::Receiver commands);

// Waits until the output goes quiet on a prompt, the output ends, or 5 s
// have passed.
asio::awaitable<void> await_cli_ready(OutputReceiver& output);

}  // namespace corvane::ssh::session
