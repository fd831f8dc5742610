#include "console/session.hpp"

#include <fcntl.h>

#include <fmt/format.h>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>

#include "console/serial_port.hpp"
#include "core/errno_text.hpp"
#include "core/log.hpp"
#include "rt/timeout.hpp"
#include "rt/use_tuple.hpp"

namespace corvane::console {

struct Session::Reason {
    std::mutex mutex;
    std::optional<std::string> text;
};

namespace {

// Gives up exclusive use once neither task holds the port any more. A
// pseudo-terminal keeps the flag past the last close, which would leave its
// port busy for good.
class PortRelease {
public:
    explicit PortRelease(core::UniqueFd fd) : m_fd(std::move(fd)) {}
    ~PortRelease() { release_exclusive(m_fd.get()); }
    PortRelease(const PortRelease&) = delete;
    PortRelease& operator=(const PortRelease&) = delete;

private:
    core::UniqueFd m_fd;
};

asio::awaitable<void> reader_loop(std::string port, [[maybe_unused]] std::shared_ptr<PortRelease> release,
                                  asio::posix::stream_descriptor in, terminal::Feed feed,
                                  std::shared_ptr<Session::Reason> reason) {
    std::array<char, read_buffer_size> buffer;
    std::string why;
    for (;;) {
        auto [ec, n] = co_await in.async_read_some(asio::buffer(buffer), rt::use_tuple);
        // Cancelled by close or disposal: the port did not go away.
        if (ec == asio::error::operation_aborted) co_return;
        if (!ec && n > 0) {
            // A tab that is behind holds the reader; the port then waits in
            // the kernel instead of anything being dropped.
            co_await feed.publish(std::make_shared<const std::string>(buffer.data(), n));
            continue;
        }
        if (!ec || ec == asio::error::eof) {
            CORVANE_LOG_DEBUG("console", "console reader: EOF", field("port", port));
            why = "end of stream";
        } else {
            CORVANE_LOG_WARN("console", "console reader: read failed", field("port", port),
                             field("e", ec.message()));
            why = ConsoleError::io(port, ec).message();
        }
        break;
    }
    {
        std::lock_guard lock(reason->mutex);
        reason->text = std::move(why);
    }
    feed.closed.send(true);
}

asio::awaitable<void> writer_loop(std::string port, [[maybe_unused]] std::shared_ptr<PortRelease> release,
                                  asio::posix::stream_descriptor out,
                                  rt::Mpsc<SessionCmd>::Receiver commands) {
    for (;;) {
        auto cmd = co_await commands.recv();
        if (!cmd) break;
        if (auto* w = std::get_if<WriteCmd>(&*cmd)) {
            // The tty driver takes the bytes straight from the write: there is
            // no buffer of ours left to flush afterwards.
            if (w->data && !w->data->empty()) {
                auto [ec, n] = co_await asio::async_write(out, asio::buffer(*w->data), rt::use_tuple);
                if (ec == asio::error::operation_aborted) break;
                if (ec) {
                    CORVANE_LOG_ERROR("console", "console writer: write failed", field("port", port),
                                      field("e", ec.message()));
                    break;
                }
            }
        } else if (std::holds_alternative<BreakCmd>(*cmd)) {
            if (auto ec = set_break(out.native_handle())) {
                CORVANE_LOG_ERROR("console", "console break: set_break failed", field("port", port),
                                  field("e", ec.message()));
                continue;
            }
            // Nothing else is written while the line is held in break.
            asio::steady_timer timer(co_await asio::this_coro::executor, break_duration);
            co_await timer.async_wait(rt::use_tuple);
            if (auto ec = clear_break(out.native_handle()))
                CORVANE_LOG_ERROR("console", "console break: clear_break failed", field("port", port),
                                  field("e", ec.message()));
        } else {
            std::error_code ignored;
            out.close(ignored);
            break;
        }
    }
    commands.close();
}

}  // namespace

std::expected<std::unique_ptr<Session>, ConsoleError> Session::open(const asio::any_io_executor& executor,
                                                                    ConnectParams params) {
    auto fd = open_serial_port(params);
    if (!fd) return std::unexpected(std::move(fd.error()));
    // Reader and writer each own a descriptor of the same open port.
    core::UniqueFd write_fd(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    core::UniqueFd release_fd(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    if (!write_fd || !release_fd)
        return std::unexpected(ConsoleError::open_failed(params.port_path, core::errno_text(errno)));

    CORVANE_LOG_INFO("console", "console session opened", field("port", params.port_path),
                     field("baud", params.baud), field("vendor", std::string(params.vendor.tag())));

    std::unique_ptr<Session> s(new Session());
    asio::posix::stream_descriptor in(executor, fd->release());
    asio::posix::stream_descriptor out(executor, write_fd.release());

    auto [cmd_tx, cmd_rx] = rt::Mpsc<SessionCmd>::channel(command_capacity);
    s->m_commands.emplace(std::move(cmd_tx));
    s->m_reason = std::make_shared<Reason>();

    auto release = std::make_shared<PortRelease>(std::move(release_fd));
    s->m_reader = rt::spawn(executor, reader_loop(params.port_path, release, std::move(in),
                                                  s->m_output.take_feed(), s->m_reason));
    s->m_writer = rt::spawn(
        executor, writer_loop(params.port_path, std::move(release), std::move(out), std::move(cmd_rx)));

    s->m_meta.port_path = std::move(params.port_path);
    s->m_meta.baud = params.baud;
    s->m_meta.vendor = std::move(params.vendor);
    s->m_meta.opened_at = std::chrono::system_clock::now();
    return s;
}

Session::~Session() {
    m_reader.abort();
    m_writer.abort();
}

std::optional<std::string> Session::close_reason() const {
    std::lock_guard lock(m_reason->mutex);
    return m_reason->text;
}

std::optional<rt::Mpsc<SessionCmd>::Sender> Session::command_sender() const {
    std::lock_guard lock(m_commands_mutex);
    return m_commands;
}

asio::awaitable<std::expected<void, ConsoleError>> Session::queue(SessionCmd cmd) {
    auto tx = command_sender();
    if (!tx) co_return std::unexpected(ConsoleError::session_closed());
    auto send = tx->send(std::move(cmd));
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(ConsoleError::session_closed());
    co_return std::expected<void, ConsoleError>{};
}

asio::awaitable<std::expected<void, ConsoleError>> Session::send_input(std::string bytes) {
    SessionCmd cmd = WriteCmd{std::make_shared<const std::string>(std::move(bytes))};
    co_return co_await queue(std::move(cmd));
}

asio::awaitable<std::expected<void, ConsoleError>> Session::send_break() {
    SessionCmd cmd = BreakCmd{};
    co_return co_await queue(std::move(cmd));
}

asio::awaitable<std::expected<void, ConsoleError>> Session::resize(std::uint16_t, std::uint16_t) {
    co_return std::expected<void, ConsoleError>{};
}

asio::awaitable<void> Session::close() {
    std::optional<rt::Mpsc<SessionCmd>::Sender> tx;
    {
        std::lock_guard lock(m_commands_mutex);
        tx.swap(m_commands);
    }
    if (tx) {
        // A full queue gets no Close: dropping the sender ends the writer once
        // it has drained what is queued.
        (void)tx->try_send(CloseCmd{});
        tx.reset();
    }
    if (m_writer) {
        auto joined = co_await rt::timeout(close_drain_limit, m_writer.join());
        if (!joined) {
            CORVANE_LOG_WARN("console", "console close: writer task did not drain within 2s; aborting");
            m_writer.abort();
            // The port is free only once the writer has let go of it as well.
            (void)co_await rt::timeout(close_drain_limit, m_writer.join());
        }
    }
    m_reader.abort();
    // The port is free again only once the reader has let go of it too.
    if (m_reader) (void)co_await rt::timeout(close_drain_limit, m_reader.join());
}

}  // namespace corvane::console
