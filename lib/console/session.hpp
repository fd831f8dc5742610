#pragma once

// One open serial port as a terminal session: a reader task publishes what the
// port sends on the terminal output, a writer task carries out writes, breaks and the close, one at a time.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "console/error.hpp"
#include "console/types.hpp"
#include "core/inventory/vendor.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "terminal/output.hpp"

namespace corvane::console {

using terminal::Chunk;

struct WriteCmd {
    Chunk data;
};
struct BreakCmd {};
struct CloseCmd {};
using SessionCmd = std::variant<WriteCmd, BreakCmd, CloseCmd>;

struct SessionMeta {
    std::string port_path;
    std::uint32_t baud = 0;
    core::inventory::Vendor vendor;
    std::chrono::system_clock::time_point opened_at;
};

inline constexpr std::size_t command_capacity = 256;
inline constexpr std::size_t read_buffer_size = 4096;
inline constexpr auto break_duration = std::chrono::milliseconds(300);
inline constexpr auto close_drain_limit = std::chrono::seconds(2);

class Session {
public:
    // Blocking: opens and sets up the port, then starts the reader and writer
    // on `executor`. Call it on the blocking pool.
    static std::expected<std::unique_ptr<Session>, ConsoleError> open(const asio::any_io_executor& executor,
                                                                      ConnectParams params);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Disposal: both tasks are cancelled at once, queued commands are dropped.
    ~Session();

    // Its closed flag turns true once, when the reader ends by itself (end of
    // stream or a read error); a closed or disposed session drops the flag's
    // sender instead.
    const terminal::Output& output() const noexcept { return m_output; }
    // Why the reader ended, once it has ended by itself.
    std::optional<std::string> close_reason() const;

    // Queue a write or a break, waiting while 256 commands are queued; "session
    // is closed" once the writer has ended or the session is closing.
    asio::awaitable<std::expected<void, ConsoleError>> send_input(std::string bytes);
    asio::awaitable<std::expected<void, ConsoleError>> send_break();
    // A serial line has no terminal size: accepted, nothing to do.
    asio::awaitable<std::expected<void, ConsoleError>> resize(std::uint16_t cols, std::uint16_t rows);

    // Orderly end: queued writes drain (at most 2 s), then both tasks stop and
    // the port is free. Others may still hold the session: their pending and
    // later commands fail with "session is closed". Never fails; call it once.
    asio::awaitable<void> close();

    const SessionMeta& meta() const { return m_meta; }

    struct Reason;

private:
    Session() = default;
    asio::awaitable<std::expected<void, ConsoleError>> queue(SessionCmd cmd);
    std::optional<rt::Mpsc<SessionCmd>::Sender> command_sender() const;

    terminal::Output m_output;
    mutable std::mutex m_commands_mutex;
    std::optional<rt::Mpsc<SessionCmd>::Sender> m_commands;
    SessionMeta m_meta;
    rt::Task<void> m_reader;
    rt::Task<void> m_writer;
    std::shared_ptr<Reason> m_reason;
};

}  // namespace corvane::console
