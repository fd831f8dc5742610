#pragma once

// One local program on a pseudo-terminal as a terminal session. Three tasks on
// the runtime serve it: the reader publishes the terminal's output on the
// terminal output, the reaper waits for the
// program to exit, the control task writes input and resizes the terminal. The
// closed flag turns once the program has exited and the reader has published
// all it left on the terminal.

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

#include "core/inventory/vendor.hpp"
#include "localpty/error.hpp"
#include "localpty/types.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "terminal/output.hpp"

namespace corvane::localpty {

using terminal::Chunk;

struct WriteCmd {
    Chunk data;
};
struct ResizeCmd {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
using SessionCmd = std::variant<WriteCmd, ResizeCmd>;

struct SessionMeta {
    std::string program;
    std::string label;
    core::inventory::Vendor vendor{core::inventory::Vendor::Kind::local_shell};
    std::chrono::system_clock::time_point opened_at;
};

inline constexpr std::size_t command_capacity = 256;
inline constexpr std::size_t read_buffer_size = 8192;
inline constexpr auto close_join_limit = std::chrono::seconds(2);

class Session {
public:
    struct Shared;

    // Starts the program on a new pseudo-terminal and its three tasks on
    // `executor`. Blocks briefly (fork and exec): call it on the blocking pool.
    static std::expected<std::unique_ptr<Session>, LocalPtyError> open(const asio::any_io_executor& executor,
                                                                       OpenParams params);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Kills the program; whatever way a session goes, its program goes too.
    ~Session();

    // Its closed flag turns true once, when the program has exited and its last
    // output is on the broadcast: a receiver that sees the flag can take the
    // rest without waiting.
    const terminal::Output& output() const noexcept { return m_output; }
    // How the program ended, once it has.
    std::optional<std::string> close_reason() const;

    asio::awaitable<std::expected<void, LocalPtyError>> send_input(std::string bytes);
    asio::awaitable<std::expected<void, LocalPtyError>> resize(std::uint16_t cols, std::uint16_t rows);

    // Kills the program, lets the control task finish what is queued and waits
    // at most 2 s for the three tasks. Never fails.
    asio::awaitable<void> close();

    const SessionMeta& meta() const { return m_meta; }

private:
    Session() = default;
    asio::awaitable<std::expected<void, LocalPtyError>> queue(SessionCmd cmd);

    terminal::Output m_output;
    mutable std::mutex m_commands_mutex;
    std::optional<rt::Mpsc<SessionCmd>::Sender> m_commands;
    std::shared_ptr<Shared> m_shared;  // the kill handle and the exit reason
    SessionMeta m_meta;
    rt::Task<void> m_reader;
    rt::Task<void> m_reaper;
    rt::Task<void> m_control;
};

}  // namespace corvane::localpty
