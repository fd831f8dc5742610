/*
 * Opens a shell on an SSH channel and runs it with two tasks on the channel's strand. The writer
 * makes the setup requests, reports the result once, and then carries out commands from a queue;
 * the reader publishes the channel's output to the feed. Opening a session starts both and waits
 * for the setup report before handing the session out. Input and resizes are only queued, and
 * closing lets the writer work through the queue for a limited time before the reader is stopped.
 * For vendors with a paging command, a third task waits for a prompt and queues that command like
 * typed input.
 */
#include "ssh/shell.hpp"

#include <algorithm>
#include <utility>

#include <asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/prompt.hpp"
#include "core/scope_exit.hpp"
#include "rt/task.hpp"
#include "rt/timeout.hpp"

namespace corvane::ssh::session {

namespace {

constexpr auto open_deadline = std::chrono::seconds(15);
constexpr auto setup_deadline = std::chrono::seconds(15);
constexpr auto prompt_cap = std::chrono::seconds(5);
constexpr auto prompt_poll = std::chrono::milliseconds(400);
constexpr std::size_t prompt_tail = 256;
constexpr auto close_drain = std::chrono::seconds(2);

// The command is held as a view across suspensions, so it must outlive the task; paging_command
// returns string literals, which do.
asio::awaitable<void> paging_task(std::string_view command, OutputReceiver output,
                                  rt::Mpsc<SessionCmd>::Sender commands) {
    co_await await_cli_ready(output);
    SessionCmd write = cmd::Write{std::make_shared<const std::string>(command)};
    (void)co_await commands.send(std::move(write));
}

}  // namespace

// The newline is part of each command because it is written to the shell as if typed. With
// nullopt, Session::open neither subscribes to the output nor starts a paging task.
std::optional<std::string_view> paging_command(const Vendor& vendor) {
    using Kind = Vendor::Kind;
    switch (vendor.kind()) {
        case Kind::junos:
            return "set cli screen-length 0\n";
        case Kind::cisco_ios:
        case Kind::cisco_ios_xe:
        case Kind::cisco_ios_xr:
        case Kind::nxos:
        case Kind::arista_eos:
            return "terminal length 0\n";
        case Kind::pan_os:
            return "set cli pager off\n";
        default:
            return std::nullopt;
    }
}

asio::awaitable<void> reader_loop(std::shared_ptr<ChannelIo> io, terminal::Feed feed, std::size_t read_size) {
    // However the reader ends (the channel's end or an abort), waiters learn it.
    const core::ScopeExit set_closed([&feed] { feed.closed.send(true); });
    // A configured size of zero still asks for one byte at a time.
    read_size = std::max<std::size_t>(read_size, 1);
    for (;;) {
        auto message = co_await io->next_message(read_size);
        if (!message) co_return;
        auto outcome = dispatch(std::move(*message));
        if (auto* data = std::get_if<outcome::Data>(&outcome)) {
            // A tab that is behind holds the reader here, and so the channel's
            // window: the server stops instead of anything being dropped.
            co_await feed.publish(std::move(data->bytes));
        } else if (std::holds_alternative<outcome::Closed>(outcome)) {
            CORVANE_LOG_DEBUG("ssh::shell", "session reader: server signalled EOF/close");
            co_return;
        } else if (auto* status = std::get_if<outcome::ExitStatus>(&outcome)) {
            // An exit status does not end the loop, since output may still follow it; only EOF,
            // close or a missing message does.
            CORVANE_LOG_DEBUG("ssh::shell", "session reader: server reported exit status",
                              field("code", status->code));
        }
    }
}

// Every setup path sends at most one reply on `setup`: an error, or nullopt once the shell is
// running. Commands queued before that wait until setup is over.
asio::awaitable<void> writer_loop(std::shared_ptr<ChannelIo> io, std::string term, std::uint16_t cols,
                                  std::uint16_t rows, bool forward_agent, SetupReply::Sender setup,
                                  rt::Mpsc<SessionCmd>::Receiver commands) {
    if (forward_agent) {
        auto asked = co_await io->request_agent_forwarding();
        // Only a failure other than the server's refusal ends the setup here.
        if (!asked && !asked.error().refused) {
            (void)setup.send(
                SshError::channel_request_failed("agent_forward request: " + asked.error().text));
            co_return;
        }
        // A device that will not forward the agent still gets its shell.
        if (!asked)
            CORVANE_LOG_WARN("ssh::shell", "session writer: the server refused agent forwarding",
                             field("error", asked.error().text));
    }
    // The terminal must be requested before the shell, which the server then starts on it.
    if (auto pty = co_await io->request_pty(term, cols, rows); !pty) {
        (void)setup.send(SshError::channel_request_failed("request_pty: " + pty.error().text));
        co_return;
    }
    if (auto shell = co_await io->request_shell(); !shell) {
        (void)setup.send(SshError::channel_request_failed("request_shell: " + shell.error().text));
        co_return;
    }
    // A failed send means open has stopped waiting, so there is no session to serve.
    if (!setup.send(std::nullopt)) co_return;
    // One command is finished before the next is taken. This keeps input and resizes in the order
    // they were queued, and puts a Close behind the writes ahead of it.
    for (;;) {
        auto next = co_await commands.recv();
        if (!next) co_return;
        if (auto* write = std::get_if<cmd::Write>(&*next)) {
            auto written = co_await io->write_all(*write->bytes);
            if (!written) {
                CORVANE_LOG_ERROR("ssh::shell", "session writer: channel.data failed",
                                  field("error", written.error()));
                co_return;
            }
        } else if (auto* resize = std::get_if<cmd::Resize>(&*next)) {
            // A failed resize is only logged, as input can still get through; a failed write ends
            // the task.
            if (auto changed = io->window_change(resize->cols, resize->rows); !changed)
                CORVANE_LOG_WARN("ssh::shell", "session writer: window_change failed",
                                 field("error", changed.error()));
        } else {
            (void)io->send_eof();
            co_return;
        }
    }
}

// Returns when the output falls quiet on something like a prompt, when the cap is reached or when
// the output ends. The caller cannot tell which, and sends its command in each case.
asio::awaitable<void> await_cli_ready(OutputReceiver& output) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + prompt_cap;
    std::string tail;
    // The tail holds at most 256 bytes before an append, so a chunk of up to 256 more fits without
    // reallocation.
    tail.reserve(2 * prompt_tail);
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            CORVANE_LOG_DEBUG("ssh::shell", "paging init: no prompt seen within the cap, sending anyway");
            co_return;
        }
        // The last wait is cut to what remains of the cap. On a silent device where no prompt is
        // found, twelve waits of 400 ms take 4.8 s and the thirteenth gets about 200 ms.
        const auto wait = std::min<Clock::duration>(prompt_poll, deadline - now);
        auto next = co_await rt::timeout(wait, output.recv());
        // The tail is tested only after a quiet interval, so a banner line that resembles a prompt
        // is not taken for one while output keeps coming.
        if (!next) {
            if (core::tail_looks_like_prompt(tail)) co_return;
            continue;
        }
        if (!*next) {
            if (next->error().kind() == rt::ChannelErrorKind::lagged) {
                // Output was missed, so the old tail no longer joins what comes next; text from
                // both sides of the gap could form a false prompt.
                tail.clear();
                continue;
            }
            co_return;  // the output has ended
        }
        tail.append(***next);
        // Keeps the newest bytes: with 256 held and 100 appended, the first 100 go.
        if (tail.size() > prompt_tail) tail.erase(0, tail.size() - prompt_tail);
    }
}

asio::awaitable<std::expected<std::shared_ptr<Session>, SshError>> Session::open(
    std::shared_ptr<Connection> connection, std::string term, std::uint16_t cols, std::uint16_t rows,
    Vendor vendor, ShellOptions options) {
    const std::string host = connection->host();
    const std::uint16_t port = connection->port();
    auto opened = co_await rt::timeout(open_deadline, connection->open_session_channel());
    if (!opened) co_return std::unexpected(SshError::timeout(host, port));
    if (!*opened) co_return std::unexpected(std::move(opened->error()));
    auto io = co_await make_channel_io(std::move(**opened));
    const auto strand = io->strand();

    auto session = std::shared_ptr<Session>(new Session());
    // The paging task's receiver exists before any output can flow, so it
    // sees the very first bytes.
    const auto paging = paging_command(vendor);
    std::optional<OutputReceiver> paging_rx;
    if (paging) paging_rx.emplace(session->m_output.subscribe());
    auto [cmd_tx, cmd_rx] = rt::Mpsc<SessionCmd>::channel(command_capacity);

    auto reader =
        StrandTask::spawn(strand, reader_loop(io, session->m_output.take_feed(), options.read_size));
    auto [setup_tx, setup_rx] = SetupReply::channel();
    // `io` is moved away here, so the strand and the reader's copy have to be taken first. `term`
    // is copied because the metadata needs it later.
    auto writer =
        StrandTask::spawn(strand, writer_loop(std::move(io), term, cols, rows, connection->forward_agent(),
                                              std::move(setup_tx), std::move(cmd_rx)));
    // Until the session is handed out, a failed or abandoned open stops both
    // tasks: a half-made session would keep its channel open with nobody to
    // read it.
    core::ScopeExit stop([&reader, &writer] {
        writer.abort();
        reader.abort();
    });
    auto setup = co_await rt::timeout(setup_deadline, setup_rx.recv());
    // The result has three layers: the deadline, the reply channel ending without a value, and the
    // writer's own error. An inner nullopt is success.
    if (!setup) co_return std::unexpected(SshError::timeout(host, port));
    if (!*setup) co_return std::unexpected(SshError::other("writer task dropped before setup completed"));
    if (**setup) co_return std::unexpected(std::move(***setup));
    // Without this the guard would abort both tasks when open returns.
    stop.release();
    if (paging) {
        // Runs on the caller's executor, and open does not wait for it, so user input can be
        // queued ahead of the paging command.
        auto ex = co_await asio::this_coro::executor;
        (void)rt::spawn(ex, paging_task(*paging, std::move(*paging_rx), cmd_tx));
    }

    session->m_meta = SessionMeta{host,   connection->username(),          std::move(term), port,
                                  vendor, std::chrono::system_clock::now()};
    session->m_commands.emplace(std::move(cmd_tx));
    session->m_reader = std::move(reader);
    session->m_writer = std::move(writer);
    co_return session;
}

// Stops the tasks without draining; commands still queued are lost unless close has run first.
Session::~Session() {
    m_reader.abort();
    m_writer.abort();
}

// Returns a copy, so callers can suspend in send without holding the mutex. It is empty once close
// has begun.
std::optional<rt::Mpsc<SessionCmd>::Sender> Session::commands() const {
    std::lock_guard lock(m_mutex);
    return m_commands;
}

// Success means the bytes were queued, not written. If the write fails later, the writer stops and
// subsequent calls report it.
asio::awaitable<std::expected<void, SshError>> Session::send_input(std::string bytes) {
    auto tx = commands();
    if (!tx) co_return std::unexpected(SshError::session_closed("session is closed"));
    SessionCmd write = cmd::Write{std::make_shared<const std::string>(std::move(bytes))};
    auto sent = co_await tx->send(std::move(write));
    if (!sent) co_return std::unexpected(SshError::session_closed("session writer task has stopped"));
    co_return std::expected<void, SshError>{};
}

asio::awaitable<std::expected<void, SshError>> Session::resize(std::uint16_t cols, std::uint16_t rows) {
    auto tx = commands();
    if (!tx) co_return std::unexpected(SshError::session_closed("session is closed"));
    SessionCmd resize = cmd::Resize{cols, rows};
    auto sent = co_await tx->send(std::move(resize));
    if (!sent) co_return std::unexpected(SshError::session_closed("session writer task has stopped"));
    co_return std::expected<void, SshError>{};
}

asio::awaitable<void> Session::close() {
    std::optional<rt::Mpsc<SessionCmd>::Sender> tx;
    {
        // New callers of commands() see a closed session from here on, but a sender copied earlier
        // can still queue.
        std::lock_guard lock(m_mutex);
        tx = std::exchange(m_commands, std::nullopt);
    }
    if (tx) {
        (void)tx->try_send(cmd::Close{});
        // try_send does not wait, so a full queue may refuse the Close; this copy of the sender is
        // given up either way.
        tx.reset();
    }
    // Moving the tasks out leaves empty ones behind, so a second close has nothing to drain.
    auto writer = std::exchange(m_writer, StrandTask());
    auto reader = std::exchange(m_reader, StrandTask());
    if (writer) {
        auto drained = co_await rt::timeout(close_drain, writer.join());
        if (!drained) {
            CORVANE_LOG_WARN("ssh::shell", "session close: writer task did not drain within 2s; aborting");
            writer.abort();
        }
    }
    // The reader is stopped last so that output arriving during the drain is still published; its
    // exit then marks the feed closed.
    reader.abort();
}

}  // namespace corvane::ssh::session
