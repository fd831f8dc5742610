/*
 * Runs a program on a new pseudo-terminal and serves it with three coroutines that hold no pointer
 * to the Session, just the objects open() hands them. Input and resizes pass through queue() into
 * a bounded command channel, which control_loop applies to the master side in order. Output goes
 * the other way: reader_loop reads its own duplicate of the master and publishes to the feed.
 * reaper_loop stores the exit reason, then tells the reader to drain and Ending that the program
 * is gone. close() and the destructor both begin with Shared::kill().
 */
#include "localpty/session.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>

#include "core/errno_text.hpp"
#include "core/log.hpp"
#include "core/scope_exit.hpp"
#include "localpty/spawn.hpp"
#include "rt/timeout.hpp"
#include "rt/use_tuple.hpp"

namespace corvane::localpty {

// Held jointly by the session and its reaper, because the destructor leaves the reaper running
// after the Session is gone. The mutex guards both fields once the reaper has started.
struct Session::Shared {
    std::mutex mutex;
    core::UniqueFd pidfd;
    std::optional<std::string> reason;

    void kill() {
        std::lock_guard lock(mutex);
        // Through the pidfd: a pid already reaped and reused is never hit.
        if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    }
};

namespace {

using asio::experimental::awaitable_operators::operator||;

using core::errno_text;

// Zero is raised to one in either direction, so 0x0 becomes 1 column and 1 row, at open as well as
// on resize.
winsize window(std::uint16_t cols, std::uint16_t rows) {
    winsize ws{};
    ws.ws_col = std::max<std::uint16_t>(cols, 1);
    ws.ws_row = std::max<std::uint16_t>(rows, 1);
    return ws;
}

// The closed flag turns only once the program has exited and its last output
// has been published, so a tab that sees the flag has already been handed
// everything: whichever of the two ends second sends it.
class Ending {
public:
    explicit Ending(rt::Watch<bool>::Sender closed) : m_closed(std::move(closed)) {}

    void exited() { mark(m_exited); }
    void drained() { mark(m_drained); }

private:
    // Two tasks call this in either order, so setting one flag and testing both is a single step
    // under the mutex. If exited() comes first, m_drained is still false and nothing is sent; the
    // later drained() sends.
    void mark(bool& which) {
        std::lock_guard lock(m_mutex);
        which = true;
        if (m_exited && m_drained && !m_sent) {
            m_sent = true;
            m_closed.send(true);
        }
    }

    std::mutex m_mutex;
    bool m_exited = false;
    bool m_drained = false;
    bool m_sent = false;
    rt::Watch<bool>::Sender m_closed;
};

asio::awaitable<void> reader_loop(std::string program, asio::posix::stream_descriptor master,
                                  terminal::Feed feed, rt::Watch<bool>::Receiver exited,
                                  std::shared_ptr<Ending> ending) {
    // Marks the output drained however the reader ends, cancellation included.
    const core::ScopeExit mark([ending = std::move(ending)] { ending->drained(); });
    std::array<char, read_buffer_size> buffer;
    bool program_gone = false;
    for (;;) {
        // Non-blocking reads: after the program's exit, what it wrote is read
        // to the end even when a child it left behind still holds the terminal.
        const ssize_t n = ::read(master.native_handle(), buffer.data(), buffer.size());
        // Saved at once, before another call can change errno. At n == 0 it is 0, which passes the
        // retry checks and reaches the EOF branch.
        const int err = n < 0 ? errno : 0;
        if (n > 0) {
            // A tab that is behind holds the reader; the pseudo-terminal then
            // stops the program instead of anything being dropped.
            co_await feed.publish(
                std::make_shared<const std::string>(buffer.data(), static_cast<std::size_t>(n)));
            continue;
        }
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // Say the program leaves 20000 bytes and exits: at 8192 a read at most, three or more
            // reads publish them, and the EAGAIN after the last one ends the loop here.
            if (program_gone) {
                CORVANE_LOG_DEBUG("localpty", "local reader: drained after the program's exit",
                                  field("program", program));
                co_return;
            }
            // Waits for output or the exit, whichever is first. The exit does not end the loop by
            // itself, since output may have come in just before it: the loop reads again until the
            // terminal is empty.
            auto woke =
                co_await (master.async_wait(asio::posix::stream_descriptor::wait_read, rt::use_tuple) ||
                          exited.changed());
            if (woke.index() == 1)
                program_gone = true;
            else if (std::get<0>(std::get<0>(woke)) == asio::error::operation_aborted)
                co_return;
            continue;
        }
        // Linux reports EIO on the master once the last slave descriptor is closed, so it counts
        // as a normal end.
        if (n == 0 || err == EIO)
            CORVANE_LOG_DEBUG("localpty", "local reader: EOF (shell exited)", field("program", program));
        else
            CORVANE_LOG_DEBUG("localpty", "local reader: read ended", field("program", program),
                              field("e", errno_text(err)));
        co_return;
    }
}

asio::awaitable<void> reaper_loop(std::string program, pid_t pid, asio::posix::stream_descriptor pidfd,
                                  std::shared_ptr<Session::Shared> shared, rt::Watch<bool>::Sender exited,
                                  std::shared_ptr<Ending> ending) {
    // A pidfd reads as ready once the process has exited.
    auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, rt::use_tuple);
    (void)ec;
    int status = 0;
    std::string reason = "the program ended";
    pid_t r;
    // Collects the status, which also removes the zombie. Should waitpid fail, r differs from pid
    // and the general reason above stands.
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // `exit 3` gives "the program exited with status 3"; the SIGKILL from kill() gives "the
    // program was ended by signal 9".
    if (r == pid && WIFEXITED(status))
        reason = fmt::format("the program exited with status {}", WEXITSTATUS(status));
    else if (r == pid && WIFSIGNALED(status))
        reason = fmt::format("the program was ended by signal {}", WTERMSIG(status));
    CORVANE_LOG_DEBUG("localpty", "local reaper: shell exited", field("program", program));
    {
        // Stored before either notice goes out, so whoever sees the closed flag finds the reason
        // already there.
        std::lock_guard lock(shared->mutex);
        shared->reason = std::move(reason);
    }
    exited.send(true);
    ending->exited();
}

asio::awaitable<void> control_loop(std::string program, asio::posix::stream_descriptor master,
                                   rt::Mpsc<SessionCmd>::Receiver commands) {
    for (;;) {
        auto cmd = co_await commands.recv();
        if (!cmd) break;
        if (auto* w = std::get_if<WriteCmd>(&*cmd)) {
            if (!w->data || w->data->empty()) continue;
            // The whole buffer is written before the next command is taken, so input and resizes
            // keep the order they were queued in. `cmd` lives in the coroutine frame and keeps the
            // data alive meanwhile.
            auto [ec, n] = co_await asio::async_write(master, asio::buffer(*w->data), rt::use_tuple);
            if (ec == asio::error::operation_aborted) break;
            if (ec) {
                CORVANE_LOG_ERROR("localpty", "local writer: write failed", field("program", program),
                                  field("e", ec.message()));
                break;
            }
        } else {
            const auto& r = std::get<ResizeCmd>(*cmd);
            winsize ws = window(r.cols, r.rows);
            // A failed resize is logged and the loop goes on, unlike a failed write, which ends
            // it.
            if (::ioctl(master.native_handle(), TIOCSWINSZ, &ws) != 0)
                CORVANE_LOG_WARN("localpty", "local resize failed", field("program", program),
                                 field("e", errno_text(errno)));
        }
    }
    // Also reached after a write failure, when the session still holds a sender: with this end
    // closed, queue() can report the session as closed.
    commands.close();
}

}  // namespace

std::expected<std::unique_ptr<Session>, LocalPtyError> Session::open(const asio::any_io_executor& executor,
                                                                     OpenParams params) {
    int master_fd = -1;
    int slave_fd = -1;
    winsize ws = window(params.cols, params.rows);
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &ws) != 0)
        return std::unexpected(LocalPtyError::open_pty(params.program, errno_text(errno)));
    core::UniqueFd master(master_fd);
    core::UniqueFd slave(slave_fd);
    ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);

    auto child = spawn_on_terminal(params, slave.get());
    if (!child) return std::unexpected(std::move(child.error()));
    // Our copy goes, so reads end with EIO once nothing else holds the terminal.
    slave.reset();

    auto shared = std::make_shared<Shared>();
    shared->pidfd = std::move(child->pidfd);
    // For failures after the program has started but before a reaper exists, so it is killed and
    // collected right here. The callers build the detail text first, which reads errno before
    // these calls can change it.
    auto fail = [&](std::string detail) {
        shared->kill();
        ::waitpid(child->pid, nullptr, 0);
        return std::unexpected(LocalPtyError::io(std::move(detail)));
    };
    ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
    // A duplicate shares the file status flags, so the O_NONBLOCK set above covers the reader's
    // descriptor and the control task's alike. Each stream_descriptor then owns and closes its
    // own.
    core::UniqueFd reader_fd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
    if (!reader_fd) return fail("clone reader: " + errno_text(errno));
    // The original pidfd stays in Shared for kill(); the reaper waits on this copy and closes it.
    core::UniqueFd wait_fd(::fcntl(shared->pidfd.get(), F_DUPFD_CLOEXEC, 0));
    if (!wait_fd) return fail("spawn reaper thread: " + errno_text(errno));

    std::unique_ptr<Session> s(new Session());
    s->m_shared = shared;
    auto [cmd_tx, cmd_rx] = rt::Mpsc<SessionCmd>::channel(command_capacity);
    s->m_commands.emplace(std::move(cmd_tx));
    auto feed = s->m_output.take_feed();
    auto [exited_tx, exited_rx] = rt::Watch<bool>::channel(false);
    // The closed sender is taken out of the feed before the feed moves into the reader, because
    // the reaper has a part in sending it.
    auto ending = std::make_shared<Ending>(std::move(feed.closed));

    CORVANE_LOG_INFO("localpty", "local shell session opened", field("program", params.program));

    s->m_reader = rt::spawn(
        executor, reader_loop(params.program, asio::posix::stream_descriptor(executor, reader_fd.release()),
                              std::move(feed), std::move(exited_rx), ending));
    s->m_reaper = rt::spawn(executor, reaper_loop(params.program, child->pid,
                                                  asio::posix::stream_descriptor(executor, wait_fd.release()),
                                                  shared, std::move(exited_tx), ending));
    s->m_control = rt::spawn(
        executor, control_loop(params.program, asio::posix::stream_descriptor(executor, master.release()),
                               std::move(cmd_rx)));

    s->m_meta.program = std::move(params.program);
    s->m_meta.label = std::move(params.label);
    s->m_meta.opened_at = std::chrono::system_clock::now();
    return s;
}

// Does not wait. The kill makes the reaper's pidfd ready, and an aborted reader still marks the
// output drained, so the closed flag turns for a dropped session too.
Session::~Session() {
    if (m_shared) m_shared->kill();
    // The reaper is left to collect the killed program, so no zombie stays.
    m_reader.abort();
    m_control.abort();
}

std::optional<std::string> Session::close_reason() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->reason;
}

// The sender is copied under the lock and used after it: a coroutine must not suspend while
// holding the mutex, as it may resume on another thread and close() would block meanwhile.
asio::awaitable<std::expected<void, LocalPtyError>> Session::queue(SessionCmd cmd) {
    std::optional<rt::Mpsc<SessionCmd>::Sender> tx;
    {
        std::lock_guard lock(m_commands_mutex);
        tx = m_commands;
    }
    if (!tx) co_return std::unexpected(LocalPtyError::closed());
    auto send = tx->send(std::move(cmd));
    if (!co_await std::move(send)) co_return std::unexpected(LocalPtyError::closed());
    co_return std::expected<void, LocalPtyError>{};
}

// Success means the input was queued, not written; a write error shows up in the log.
asio::awaitable<std::expected<void, LocalPtyError>> Session::send_input(std::string bytes) {
    SessionCmd cmd = WriteCmd{std::make_shared<const std::string>(std::move(bytes))};
    co_return co_await queue(std::move(cmd));
}

asio::awaitable<std::expected<void, LocalPtyError>> Session::resize(std::uint16_t cols, std::uint16_t rows) {
    SessionCmd cmd = ResizeCmd{cols, rows};
    co_return co_await queue(std::move(cmd));
}

namespace {
asio::awaitable<void> join_all(rt::Task<void>& control, rt::Task<void>& reaper, rt::Task<void>& reader) {
    (void)co_await control.join();
    (void)co_await reaper.join();
    (void)co_await reader.join();
}
}  // namespace

asio::awaitable<void> Session::close() {
    m_shared->kill();
    {
        std::lock_guard lock(m_commands_mutex);
        // Without this the control task would go on waiting for commands and the join below would
        // run into its limit. A queue() call under way keeps its own copy of the sender until it
        // is done.
        m_commands.reset();
    }
    // One limit covers the three joins together. The joins refer to members, so the Session must
    // outlive this call.
    auto joined = co_await rt::timeout(close_join_limit, join_all(m_control, m_reaper, m_reader));
    if (!joined) CORVANE_LOG_WARN("localpty", "local close: background threads did not join within 2s");
}

}  // namespace corvane::localpty
