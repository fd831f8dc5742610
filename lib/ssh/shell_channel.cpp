/*
 * Moves bytes, requests and exit events between libssh channels and coroutines on the connection's
 * strand. A ChannelIo pulls output from libssh when its reader asks, while libssh callbacks
 * running inside those calls queue exit events and flag waiting standard error. Both read paths
 * share the same end flags, spill buffer and window count, and they wait on the session's socket
 * only after a full pass found nothing. SubsystemStream wraps one ChannelIo for callers on other
 * executors: each operation hops to the strand with its own reference, and the destructor sends
 * the last release there too. StrandTask starts a free-running coroutine on a strand, with an
 * abort and an end that other threads can see.
 */
#include "ssh/shell_channel.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <spdlog/spdlog.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/timeout.hpp"

namespace corvane::ssh {

namespace {

// Runs `op` on `strand` and resumes the caller on its own executor. The
// caller's cancellation is not passed on: it would be delivered from the
// caller's thread into work that belongs to the strand.
template <typename T>
asio::awaitable<T> on_strand(const asio::any_io_executor& strand, asio::awaitable<T> op) {
    // An awaitable runs none of its body until it is awaited, so `op` may be built on the caller's
    // thread and still touch libssh on the strand only. An exception thrown by `op` is rethrown
    // here, in the caller.
    co_return co_await asio::co_spawn(
        strand, std::move(op), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Bounds the opening of the channel only, not the subsystem request that follows it.
constexpr auto open_deadline = std::chrono::seconds(15);
// What one call hands libssh: a whole packet at the usual 32 KiB limit, so
// a bulk write goes out in full packets instead of four times as many.
constexpr std::size_t write_piece = 32768;
// The receive window of a subsystem: a bulk stream (SFTP reads 64 x 256 KiB
// ahead) moves at most a window per round trip, so libssh's own window held a
// distant server's downloads back; a window twice this size only made the
// bursts longer, and some stalled.
constexpr std::uint32_t subsystem_window = 8u << 20;
// Output a reader takes without waiting before it lets the strand's other
// coroutines run.
constexpr std::size_t yield_after = 1u << 20;

}  // namespace

// Shared by the copies of the handle and the coroutine's completion handler, so the signal
// outlives the coroutine even when the handles are dropped. The watch pair carries the end to
// other threads, which must not read `ended`.
struct StrandTask::State {
    State(asio::any_io_executor s, rt::Watch<bool>::Sender tx, rt::Watch<bool>::Receiver rx)
        : strand(std::move(s)), finished_tx(std::move(tx)), finished_rx(std::move(rx)) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;  // strand only
    bool ended = false;                // strand only
    rt::Watch<bool>::Sender finished_tx;
    rt::Watch<bool>::Receiver finished_rx;
};

// The handle comes back at once, without waiting for the body to start or end.
StrandTask StrandTask::spawn(const asio::any_io_executor& strand, asio::awaitable<void> body) {
    auto [tx, rx] = rt::Watch<bool>::channel(false);
    StrandTask task;
    task.m_state = std::make_shared<State>(strand, std::move(tx), std::move(rx));
    // The handler owns the state, and so the signal whose slot it is bound to. It ignores the
    // exception pointer: a body that throws, is cancelled or returns counts as finished alike.
    asio::co_spawn(
        strand, std::move(body),
        asio::bind_cancellation_slot(task.m_state->signal.slot(), [state = task.m_state](std::exception_ptr) {
            state->ended = true;
            state->finished_tx.send(true);
        }));
    return task;
}

// A cancellation signal may not be emitted while its coroutine runs on another thread, so the emit
// is posted to the strand. The posted handler holds the state, and the handle may go away
// meanwhile. An empty handle does nothing.
void StrandTask::abort() const {
    if (!m_state) return;
    asio::post(m_state->strand, [state = m_state] {
        // `all` includes terminal cancellation, the one kind a spawned asio coroutine reacts to by
        // default.
        if (!state->ended) state->signal.emit(asio::cancellation_type::all);
    });
}

// An empty handle reports false, although `join` on it returns at once; a caller that polls must
// check the handle first.
bool StrandTask::is_finished() const {
    return m_state && m_state->finished_rx.borrow();
}

asio::awaitable<void> StrandTask::join() const {
    if (!m_state) co_return;
    // From here on only this copy is used, so the handle may be dropped while the wait goes on.
    auto rx = m_state->finished_rx;
    while (!rx.borrow()) {
        auto changed = co_await rx.changed();
        // No further change can be reported, so waiting longer would never end.
        if (!changed) co_return;
    }
}

ChannelIo::ChannelIo(std::shared_ptr<Channel> channel) : m_channel(std::move(channel)) {
    // Sets the structure's size field, by which libssh tells which callbacks it has; it must come
    // before the registration.
    ssh_callbacks_init(&m_callbacks);
    m_callbacks.userdata = this;
    m_callbacks.channel_data_function = &ChannelIo::on_data;
    m_callbacks.channel_exit_status_function = &ChannelIo::on_exit_status;
    m_callbacks.channel_exit_signal_function = &ChannelIo::on_exit_signal;
    // libssh keeps the address of `m_callbacks`, and `userdata` points at this object, which is
    // why a ChannelIo can be neither copied nor moved.
    ssh_add_channel_callbacks(m_channel->get(), &m_callbacks);
}

// Runs before the members are destroyed, so the channel and the callback structure are both still
// there for libssh to unlink.
ChannelIo::~ChannelIo() {
    ssh_remove_channel_callbacks(m_channel->get(), &m_callbacks);
}

// Zero tells libssh that none of the bytes were consumed. The flag is cleared by the reads, once
// they find standard error empty.
int ChannelIo::on_data(ssh_session, ssh_channel, void*, std::uint32_t, int is_stderr, void* self) {
    if (is_stderr) static_cast<ChannelIo*>(self)->m_stderr_waiting = true;
    return 0;  // the bytes stay with libssh until they are read
}

void ChannelIo::on_exit_status(ssh_session, ssh_channel, int status, void* self) {
    static_cast<ChannelIo*>(self)->m_events.emplace_back(
        session::message::ExitStatus{static_cast<std::uint32_t>(status)});
}

void ChannelIo::on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg,
                               const char*, void* self) {
    // The strings belong to libssh and may be null; they are copied, null as empty, and the
    // language tag is dropped.
    static_cast<ChannelIo*>(self)->m_events.emplace_back(
        session::message::ExitSignal{signal ? signal : "", core != 0, errmsg ? errmsg : ""});
}

// Each pass tries in turn: queued events, spilled output, standard output, standard error,
// end-of-file, close. An event can therefore overtake output that was not read yet, so an exit
// status does not mean the output is complete.
asio::awaitable<std::optional<session::ChannelMessage>> ChannelIo::next_message(std::size_t max_bytes) {
    LibsshSession& session = *m_channel->session();
    ssh_channel channel = m_channel->get();
    // The buffer only grows, so a later call with a smaller limit reuses it without allocating.
    if (m_buffer.size() < max_bytes) m_buffer.resize(max_bytes);
    const std::size_t limit = std::min<std::size_t>(max_bytes, UINT32_MAX);
    // A reader that always finds more lets the strand's other users (the
    // writer with the user's Ctrl-C) in now and then.
    if (m_unyielded >= yield_after) {
        // With full 32768-byte chunks this happens after 32 of them (1048576 / 32768). Posting
        // puts this coroutine behind the handlers already queued on the strand.
        m_unyielded = 0;
        co_await asio::post(strand(), asio::use_awaitable);
    }
    for (;;) {
        // Once set, this flag ends the stream for good: later calls stop here, before any event or
        // byte is looked at.
        if (m_close_told) co_return std::nullopt;
        if (!m_events.empty()) {
            auto event = std::move(m_events.front());
            m_events.pop_front();
            co_return event;
        }
        // The top-up read overwrites the window buffer from its start, so it may run only when the
        // spill has been handed out entirely.
        if (m_window != 0 && m_spill_at == m_spill_end && read_topping_up() == SSH_ERROR) {
            m_close_told = true;
            co_return std::nullopt;
        }
        if (m_spill_at < m_spill_end) {
            // With a limit of 32768, a spill of 100000 bytes goes out as three chunks of 32768 and
            // one of 1696. These bytes were counted in `m_window_read` when they left libssh, so
            // they are not counted again.
            const std::size_t n = std::min(limit, m_spill_end - m_spill_at);
            auto bytes = std::make_shared<const std::string>(m_window_buffer.get() + m_spill_at, n);
            m_spill_at += n;
            m_unyielded += n;
            co_return session::message::Data{std::move(bytes)};
        }
        for (const int is_stderr : {0, 1}) {
            if (is_stderr && !m_stderr_waiting) continue;
            // What libssh holds and can read without blocking, as one chunk.
            std::size_t got = 0;
            bool failed = false;
            // Several small packets are joined into one chunk until libssh has no more or the
            // limit is reached.
            while (got < limit) {
                const int n = ssh_channel_read_nonblocking(
                    channel, m_buffer.data() + got, static_cast<std::uint32_t>(limit - got), is_stderr);
                if (n > 0) {
                    got += static_cast<std::size_t>(n);
                    continue;
                }
                // Only SSH_ERROR is a failure; zero and the other negative results mean nothing to
                // read now, and end-of-file is asked for separately below.
                failed = n == SSH_ERROR;
                if (is_stderr) m_stderr_waiting = false;
                break;
            }
            session.pumped();
            // Bytes come before a failure met in the same pass: they are returned first, and the
            // next call asks libssh again.
            if (got > 0) {
                m_unyielded += got;
                // Both streams of a channel draw on one receive window, so standard error counts
                // here as well.
                m_window_read += got;
                auto bytes = std::make_shared<const std::string>(m_buffer.data(), got);
                if (is_stderr) co_return session::message::ExtendedData{std::move(bytes)};
                co_return session::message::Data{std::move(bytes)};
            }
            if (failed) {
                m_close_told = true;
                co_return std::nullopt;
            }
        }
        // Reading may have run the callbacks.
        if (!m_events.empty()) continue;
        // Both buffers are empty here, so everything before the end was given.
        if (!m_eof_told && ssh_channel_is_eof(channel)) {
            // Told once; the next call passes over it and goes on to wait for the close.
            m_eof_told = true;
            co_return session::message::Eof{};
        }
        if (ssh_channel_is_closed(channel)) {
            m_close_told = true;
            co_return session::message::Close{};
        }
        // The wait itself lets the strand's other coroutines run, so the count starts over.
        m_unyielded = 0;
        co_await session.wait_socket();
    }
}

// `dst` must have room for one byte even when `max_bytes` is zero: the limit is raised to 1, so
// that a result of zero can only mean the end.
asio::awaitable<std::size_t> ChannelIo::read_output(char* dst, std::size_t max_bytes) {
    LibsshSession& session = *m_channel->session();
    ssh_channel channel = m_channel->get();
    const std::size_t limit = std::clamp<std::size_t>(max_bytes, 1, UINT32_MAX);
    if (m_unyielded >= yield_after) {
        m_unyielded = 0;
        co_await asio::post(strand(), asio::use_awaitable);
    }
    for (;;) {
        if (m_close_told) co_return 0;
        // Nobody takes events on this path; without clearing them each pass the queue would keep
        // them for the channel's lifetime.
        m_events.clear();
        if (m_window != 0 && m_spill_at == m_spill_end && read_topping_up() == SSH_ERROR) {
            m_close_told = true;
            co_return 0;
        }
        if (m_spill_at < m_spill_end) {
            const std::size_t n = std::min(limit, m_spill_end - m_spill_at);
            std::memcpy(dst, m_window_buffer.get() + m_spill_at, n);
            m_spill_at += n;
            m_unyielded += n;
            co_return n;
        }
        std::size_t got = 0;
        bool failed = false;
        // Reads go directly into the caller's memory; only what a top-up read took passes through
        // the window buffer.
        while (got < limit) {
            const int n =
                ssh_channel_read_nonblocking(channel, dst + got, static_cast<std::uint32_t>(limit - got), 0);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            failed = n == SSH_ERROR;
            break;
        }
        // Standard error is read only to be dropped, so libssh's buffer of
        // it does not hold the window shut.
        while (!failed && m_stderr_waiting) {
            // `m_buffer` is mere scratch space here and may still be empty, as only `next_message`
            // sizes it otherwise.
            if (m_buffer.size() < 4096) m_buffer.resize(4096);
            const int n = ssh_channel_read_nonblocking(channel, m_buffer.data(),
                                                       static_cast<std::uint32_t>(m_buffer.size()), 1);
            if (n > 0) {
                // Dropped bytes used up window too, so they bring the next top-up nearer.
                m_window_read += static_cast<std::size_t>(n);
                continue;
            }
            failed = n == SSH_ERROR;
            m_stderr_waiting = false;
        }
        session.pumped();
        if (got > 0) {
            m_unyielded += got;
            m_window_read += got;
            co_return got;
        }
        if (failed) {
            m_close_told = true;
            co_return 0;
        }
        // Reached only with nothing left to hand out. `m_close_told` stays unset, so a further
        // call looks again and returns zero again.
        if (ssh_channel_is_eof(channel)) {
            m_eof_told = true;
            co_return 0;
        }
        if (ssh_channel_is_closed(channel)) {
            m_close_told = true;
            co_return 0;
        }
        m_unyielded = 0;
        co_await session.wait_socket();
    }
}

// The memory behind `bytes` must stay valid until the end. Other coroutines run during the waits,
// so two overlapping calls on one channel could mix their bytes. Empty input goes straight to the
// flush.
asio::awaitable<std::expected<void, std::string>> ChannelIo::write_all(std::string_view bytes) {
    LibsshSession& session = *m_channel->session();
    ssh_channel channel = m_channel->get();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto piece = static_cast<std::uint32_t>(std::min(bytes.size() - done, write_piece));
        const int n = ssh_channel_write(channel, bytes.data() + done, piece);
        session.pumped();
        if (n == SSH_ERROR) co_return std::unexpected(session.error_text());
        if (n > 0) {
            // libssh may take less than the piece when the window is nearly shut; the next round
            // starts at the first byte not taken.
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A closed channel gets no more window, so waiting for it would not end.
        if (ssh_channel_is_closed(channel)) co_return std::unexpected(std::string("the channel is closed"));
        // The server's window is shut: let libssh read its adjustments.
        const int flushed = ssh_blocking_flush(session.get(), 0);
        session.pumped();
        if (flushed == SSH_ERROR) co_return std::unexpected(session.error_text());
        co_await session.wait_socket();
    }
    // Taken bytes may still sit in libssh's output buffer; success is reported only once the flush
    // says they are out.
    for (;;) {
        // Flushing reads too, maybe output for the reader.
        const int rc = ssh_blocking_flush(session.get(), 0);
        session.pumped();
        if (rc == SSH_OK) co_return std::expected<void, std::string>{};
        if (rc == SSH_ERROR) co_return std::unexpected(session.error_text());
        co_await session.wait_socket();
    }
}

// `call` is kept in this coroutine's frame for as long as the request is driven. After that there
// is no further wait, so no other coroutine on the strand can replace the session's last error
// before it is read.
template <typename F>
asio::awaitable<std::expected<void, ChannelIo::RequestError>> ChannelIo::request(F call) {
    LibsshSession& session = *m_channel->session();
    const int rc = co_await session.drive(call);
    if (rc == SSH_OK) co_return std::expected<void, RequestError>{};
    const bool refused = ssh_get_error_code(session.get()) == SSH_REQUEST_DENIED;
    std::string text = session.error_text();
    if (text.empty()) text = "the request could not be sent";
    ssh_channel channel = m_channel->get();
    // The flags are independent: a lost connection can come with an ended channel, and the caller
    // decides which one to report.
    const bool ended = ssh_channel_is_closed(channel) != 0 || ssh_channel_is_eof(channel) != 0;
    const bool lost = ssh_is_connected(session.get()) == 0;
    co_return std::unexpected(RequestError{std::move(text), refused, ended, lost});
}

asio::awaitable<std::expected<void, ChannelIo::RequestError>> ChannelIo::request_agent_forwarding() {
    return request([channel = m_channel->get()] { return ssh_channel_request_auth_agent(channel); });
}

asio::awaitable<std::expected<void, ChannelIo::RequestError>> ChannelIo::request_pty(const std::string& term,
                                                                                     std::uint16_t cols,
                                                                                     std::uint16_t rows) {
    // `term` is copied into the lambda, because the reference may be gone by the time the returned
    // coroutine runs.
    return request([channel = m_channel->get(), term, cols, rows] {
        return ssh_channel_request_pty_size(channel, term.c_str(), cols, rows);
    });
}

asio::awaitable<std::expected<void, ChannelIo::RequestError>> ChannelIo::request_shell() {
    return request([channel = m_channel->get()] { return ssh_channel_request_shell(channel); });
}

asio::awaitable<std::expected<void, ChannelIo::RequestError>> ChannelIo::request_subsystem(
    const std::string& name) {
    return request(
        [channel = m_channel->get(), name] { return ssh_channel_request_subsystem(channel, name.c_str()); });
}

// Zero keeps libssh's own window. The buffer is as large as the window, 8 MiB for a subsystem, and
// is left uninitialised to spare clearing it. Replacing it later would lose spilled output.
void ChannelIo::set_receive_window(std::uint32_t bytes) {
    m_window = bytes;
    m_window_buffer = std::make_unique_for_overwrite<char[]>(bytes);
}

// Returns SSH_ERROR on failure. Any other result lets the caller go on, with the spill if bytes
// came and with a plain read if not.
int ChannelIo::read_topping_up() {
    // The first call always grows the window. After that, with 8 MiB, it waits until 4194304 bytes
    // were read, which avoids a window message for every small read.
    if (m_window_grown && m_window_read < m_window / 2) return 0;
    ssh_channel channel = m_channel->get();
    // Nothing to grow for a stream that has ended; the reads below tell it.
    if (ssh_channel_is_eof(channel) || !ssh_channel_is_open(channel)) return 0;
    // A read asking for more than libssh holds plus its window grows the
    // window to that first; it then takes, without waiting, whatever is
    // there, the window at most.
    const int n = ssh_channel_read_timeout(channel, m_window_buffer.get(), m_window, 0, 0);
    m_channel->session()->pumped();
    if (n == SSH_ERROR) return n;
    m_window_grown = true;
    // Counting restarts with what this very read took: a read of 1 MiB leaves 3 MiB to go before
    // the next growth at an 8 MiB window.
    m_window_read = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    m_spill_at = 0;
    m_spill_end = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n;
}

// The SSH window-change request has no reply, so success means only that libssh accepted it. It
// never gives up the strand.
std::expected<void, std::string> ChannelIo::window_change(std::uint16_t cols, std::uint16_t rows) {
    if (ssh_channel_is_closed(m_channel->get())) return std::unexpected(std::string("the channel is closed"));
    const int rc = ssh_channel_change_pty_size(m_channel->get(), cols, rows);
    m_channel->session()->pumped();
    if (rc != SSH_OK) return std::unexpected(m_channel->session()->error_text());
    return {};
}

// Ends the sending direction only; output can still be read afterwards.
std::expected<void, std::string> ChannelIo::send_eof() {
    const int rc = ssh_channel_send_eof(m_channel->get());
    m_channel->session()->pumped();
    if (rc != SSH_OK) return std::unexpected(m_channel->session()->error_text());
    return {};
}

// The constructor registers callbacks with libssh, so it too has to run on the strand. The channel
// travels as a parameter, which the coroutine's frame owns.
asio::awaitable<std::shared_ptr<ChannelIo>> make_channel_io(std::shared_ptr<Channel> channel) {
    auto strand = channel->strand();
    co_return co_await on_strand(
        strand, [](std::shared_ptr<Channel> c) -> asio::awaitable<std::shared_ptr<ChannelIo>> {
            co_return std::make_shared<ChannelIo>(std::move(c));
        }(std::move(channel)));
}

asio::awaitable<std::expected<std::shared_ptr<SubsystemStream>, SshError>> SubsystemStream::open(
    std::shared_ptr<Connection> connection, std::string name) {
    // Two layers of result: the outer one is empty when the deadline passed, the inner one holds
    // the connection's own error.
    auto opened = co_await rt::timeout(open_deadline, connection->open_session_channel());
    if (!opened) co_return std::unexpected(SshError::timeout(connection->host(), connection->port()));
    if (!*opened) co_return std::unexpected(std::move(opened->error()));
    auto io = co_await make_channel_io(std::move(**opened));
    auto started = co_await on_strand(
        io->strand(),
        [](std::shared_ptr<ChannelIo> target,
           std::string subsystem) -> asio::awaitable<std::expected<void, ChannelIo::RequestError>> {
            // Set ahead of the request, so that the buffer is there before the first read.
            target->set_receive_window(subsystem_window);
            co_return co_await target->request_subsystem(subsystem);
        }(io, name));
    if (!started) {
        // The ChannelIo goes on its strand.
        const auto strand = io->strand();
        // Its destructor calls into libssh, and this coroutine runs on the caller's executor. The
        // strand is copied first, because `io` is empty after the move.
        asio::post(strand, [doomed = std::move(io)]() mutable { doomed.reset(); });
        // libssh's own wording ("Channel request subsystem failed") says
        // nothing to the user; a refusal, end-of-file or close all mean the
        // device will not run it.
        const auto& failed = started.error();
        // The order decides: a refusal wins over everything. An ended channel on a live connection
        // also reads as a refusal, while one that ended along with its connection gets the second
        // text.
        std::string detail;
        if (failed.refused || (failed.channel_ended && !failed.connection_lost))
            detail = "the device refused the subsystem request";
        else if (failed.connection_lost)
            detail = "the device closed the channel without replying";
        else
            detail = "subsystem request failed to send: " + failed.text;
        co_return std::unexpected(
            SshError::subsystem_refused(connection->host(), connection->port(), name, std::move(detail)));
    }
    // The constructor is private, out of reach of `make_shared`.
    co_return std::shared_ptr<SubsystemStream>(new SubsystemStream(std::move(io)));
}

// May run on any thread. An operation still under way holds its own reference, so the ChannelIo
// lives until that is done.
SubsystemStream::~SubsystemStream() {
    if (!m_io) return;
    auto strand = m_io->strand();
    asio::post(strand, [io = std::move(m_io)]() mutable { io.reset(); });
}

asio::awaitable<std::expected<std::string, SshError>> SubsystemStream::read_some(std::size_t max_bytes) {
    // The lambda captures nothing: its parameters are stored in the coroutine's frame, whereas
    // captures would stay in the lambda object, which may be gone first.
    auto read = [](std::shared_ptr<ChannelIo> io,
                   std::size_t max) -> asio::awaitable<std::expected<std::string, SshError>> {
        for (;;) {
            // Standard error and exit events match none of the checks below, so the loop drops
            // them and asks again.
            auto message = co_await io->next_message(max);
            if (!message) co_return std::string();
            if (auto* data = std::get_if<session::message::Data>(&*message))
                co_return std::string(*data->bytes);
            if (std::holds_alternative<session::message::Eof>(*message) ||
                std::holds_alternative<session::message::Close>(*message))
                co_return std::string();
        }
    };
    // A request for zero bytes is raised to one, since an empty string stands for the end.
    co_return co_await on_strand(m_io->strand(), read(m_io, std::max<std::size_t>(max_bytes, 1)));
}

asio::awaitable<std::expected<std::size_t, SshError>> SubsystemStream::read_into(char* dst,
                                                                                 std::size_t max_bytes) {
    auto read = [](std::shared_ptr<ChannelIo> io, char* to,
                   std::size_t max) -> asio::awaitable<std::expected<std::size_t, SshError>> {
        // A channel failure arrives here as zero bytes, just like the end, and not as an SshError.
        co_return co_await io->read_output(to, max);
    };
    co_return co_await on_strand(m_io->strand(), read(m_io, dst, std::max<std::size_t>(max_bytes, 1)));
}

asio::awaitable<std::expected<void, SshError>> SubsystemStream::write_all(std::string bytes) {
    auto write = [](std::shared_ptr<ChannelIo> io,
                    std::string b) -> asio::awaitable<std::expected<void, SshError>> {
        // `write_all` takes only a view; the string it looks at is this coroutine's own parameter.
        auto written = co_await io->write_all(b);
        if (!written) co_return std::unexpected(SshError::other("channel write: " + written.error()));
        co_return std::expected<void, SshError>{};
    };
    co_return co_await on_strand(m_io->strand(), write(m_io, std::move(bytes)));
}

asio::awaitable<std::expected<void, SshError>> SubsystemStream::send_eof() {
    // Sending end-of-file needs no wait, but is wrapped in a coroutine so that it runs on the
    // strand.
    auto eof = [](std::shared_ptr<ChannelIo> io) -> asio::awaitable<std::expected<void, SshError>> {
        auto sent = io->send_eof();
        if (!sent) co_return std::unexpected(SshError::other("channel eof: " + sent.error()));
        co_return std::expected<void, SshError>{};
    };
    co_return co_await on_strand(m_io->strand(), eof(m_io));
}

}  // namespace corvane::ssh
