#pragma once

// One open serial port as a terminal session: a reader task publishes what the
// port sends (into the scrollback first, then on the output broadcast), a
// writer task carries out writes, breaks and the close, one at a time.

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
#include "core/scrollback.hpp"
#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace corvane::console {

// One read of the port, shared by every subscriber.
using Chunk = std::shared_ptr<const std::string>;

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

inline constexpr std::size_t output_capacity = 256;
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

    // Chunks published from now on; earlier output is in the scrollback only.
    rt::Broadcast<Chunk>::Receiver subscribe() const { return m_output.subscribe(); }
    // The first call gets everything published since the session opened (a
    // shell's first prompt comes before anyone could subscribe); later calls
    // are plain subscriptions. For the tab's output bridge.
    rt::Broadcast<Chunk>::Receiver subscribe_from_start() const;
    // Turns true once, when the reader ends by itself (end of stream or a read
    // error); a closed or disposed session drops the flag's sender instead.
    rt::Watch<bool>::Receiver closed_flag() const { return m_closed; }
    // Why the reader ended, once it has ended by itself.
    std::optional<std::string> close_reason() const;

    // Queue a write or a break, waiting while 256 commands are queued; "session
    // is closed" once the writer has ended or the session is closing.
    asio::awaitable<std::expected<void, ConsoleError>> send_input(std::string bytes);
    asio::awaitable<std::expected<void, ConsoleError>> send_break();

    // Orderly end: queued writes drain (at most 2 s), then both tasks stop and
    // the port is free. Others may still hold the session: their pending and
    // later commands fail with "session is closed". Never fails; call it once.
    asio::awaitable<void> close();

    const SessionMeta& meta() const { return m_meta; }
    const std::shared_ptr<core::ScrollbackRing>& scrollback() const { return m_scrollback; }

    struct Reason;

private:
    Session() = default;
    asio::awaitable<std::expected<void, ConsoleError>> queue(SessionCmd cmd);
    std::optional<rt::Mpsc<SessionCmd>::Sender> command_sender() const;

    std::shared_ptr<core::ScrollbackRing> m_scrollback;
    mutable std::mutex m_commands_mutex;
    std::optional<rt::Mpsc<SessionCmd>::Sender> m_commands;
    rt::Broadcast<Chunk>::Sender m_output;
    mutable std::mutex m_first_output_mutex;
    mutable std::optional<rt::Broadcast<Chunk>::Receiver> m_first_output;
    rt::Watch<bool>::Receiver m_closed;
    SessionMeta m_meta;
    rt::Task<void> m_reader;
    rt::Task<void> m_writer;
    std::shared_ptr<Reason> m_reason;
};

}  // namespace corvane::console
