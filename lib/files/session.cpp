/*
 * Builds a file session from the bottom up and takes it down again. The stream is wrapped with the
 * closed flag, the SFTP client starts over it, the remote file system sits on the client, and a
 * worker is given the receiving end of the job channel and a sender for events. The event receiver
 * and the worker task are one-time slots guarded by a mutex. An orderly end cancels, closes the
 * job channel, waits for the worker or aborts it, and closes the remote side last.
 */
#include "files/session.hpp"

#include <asio/this_coro.hpp>

#include "core/log.hpp"
#include "files/sanitize.hpp"
#include "rt/timeout.hpp"

namespace corvane::files {

FilesSession::FilesSession(Parts parts)
    : m_remote(std::move(parts.remote)),
      m_queue(std::move(parts.event_tx), std::move(parts.active), std::move(parts.shutdown),
              std::move(parts.job_tx)),
      m_closed_rx(std::move(parts.closed_rx)),
      m_closed_flag(std::move(parts.flag)),
      m_events(std::move(parts.event_rx)),
      m_worker(std::move(parts.worker)) {
}

asio::awaitable<std::expected<std::shared_ptr<FilesSession>, FilesError>> FilesSession::connect(
    std::shared_ptr<ByteStream> stream, SftpLimits limits) {
    auto [flag, closed_rx] = ClosedFlag::create();
    auto watched = watched_stream(std::move(stream), flag);
    auto started = co_await sftp::Client::start(std::move(watched), limits.client_config());
    if (!started) {
        flag.mark_closed();
        co_return std::unexpected(FilesError::sftp_start(sanitize_detail(started.error().message())));
    }
    auto remote = std::make_shared<RemoteFs>(std::move(*started), flag, limits.max_list_entries,
                                             limits.max_delete_entries);

    auto [job_tx, job_rx] = rt::Mpsc<Job>::unbounded_channel();
    auto [event_tx, event_rx] = rt::Mpsc<TransferEvent>::unbounded_channel();
    auto active = std::make_shared<ActiveTransfers>();
    CancelToken shutdown;
    const auto executor = co_await asio::this_coro::executor;
    // The shared pieces are passed as lvalues because Parts moves from the same locals below; only
    // job_rx is given away here, so this call must come first.
    auto worker_body = worker_loop(remote, std::move(job_rx), event_tx, active, shutdown, limits);
    auto worker = rt::spawn(executor, std::move(worker_body));
    Parts parts{std::move(remote),   std::move(event_tx), std::move(active),
                std::move(shutdown), std::move(job_tx),   std::move(closed_rx),
                std::move(flag),     std::move(event_rx), std::move(worker)};
    // make_shared cannot reach the private constructor.
    co_return std::shared_ptr<FilesSession>(new FilesSession(std::move(parts)));
}

FilesSession::~FilesSession() {
    m_queue.cancel_all();
    std::lock_guard lock(m_slots);
    // Empty once close has taken the task.
    if (m_worker) m_worker->abort();
}

std::expected<std::vector<TransferDescriptor>, FilesError> FilesSession::enqueue(
    Direction direction, std::vector<TransferItem> items, OverwritePolicy policy) {
    if (m_closed_flag.is_closed()) return std::unexpected(FilesError::closed());
    return m_queue.enqueue(direction, std::move(items), policy);
}

std::optional<EventReceiver> FilesSession::take_events() {
    std::lock_guard lock(m_slots);
    return std::exchange(m_events, std::nullopt);
}

asio::awaitable<void> FilesSession::close(std::chrono::steady_clock::duration worker_wait) {
    m_queue.cancel_all();
    std::optional<rt::Task<void>> worker;
    {
        // Held for the exchange only, since a std::mutex must not stay locked across a co_await. A
        // second close finds the slot empty and skips the join.
        std::lock_guard lock(m_slots);
        worker = std::exchange(m_worker, std::nullopt);
    }
    m_queue.close_channel();
    if (worker) {
        auto joined = co_await rt::timeout(worker_wait, worker->join());
        if (!joined) {
            worker->abort();
            CORVANE_LOG_WARN("files::session",
                             "files transfer worker did not drain within the close timeout; aborted");
        }
    }
    co_await m_remote->close();
}

}  // namespace corvane::files
