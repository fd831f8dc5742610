#pragma once

// One open SFTP file session: its remote file system, its transfer queue and
// worker, and its closed flag.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "files/error.hpp"
#include "files/remote_fs.hpp"
#include "files/stream.hpp"
#include "files/transfer.hpp"
#include "files/types.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace corvane::files {

class FilesSession {
public:
    // Starts the SFTP client over the subsystem's stream and the session's
    // worker. A failed start marks the flag closed and drops the stream.
    static asio::awaitable<std::expected<std::shared_ptr<FilesSession>, FilesError>> connect(
        std::shared_ptr<ByteStream> stream, SftpLimits limits);
    static asio::awaitable<std::expected<std::shared_ptr<FilesSession>, FilesError>> connect(
        std::shared_ptr<ByteStream> stream) {
        return connect(std::move(stream), SftpLimits{});
    }

    // Cancels the transfers and stops the worker without waiting for it.
    ~FilesSession();
    FilesSession(const FilesSession&) = delete;
    FilesSession& operator=(const FilesSession&) = delete;

    // Refused at once, with nothing queued, once the session is closed.
    std::expected<std::vector<TransferDescriptor>, FilesError> enqueue(Direction direction,
                                                                       std::vector<TransferItem> items,
                                                                       OverwritePolicy policy);
    bool cancel_transfer(const std::string& id) { return m_queue.cancel(id); }
    void cancel_all() { m_queue.cancel_all(); }
    // Cancelled by `cancel_all` and `close`: what a listing of this session
    // stops on.
    const CancelToken& shutdown_token() const noexcept { return m_queue.shutdown_token(); }
    // Never waits: safe under another lock.
    bool has_active_transfers() const { return m_queue.has_active(); }
    // The event receiver on the first call only.
    std::optional<EventReceiver> take_events();

    asio::awaitable<std::expected<std::string, FilesError>> home() const { return m_remote->home(); }
    const std::shared_ptr<RemoteFs>& remote() const noexcept { return m_remote; }
    const ClosedFlag& closed_flag() const noexcept { return m_closed_flag; }
    rt::Watch<bool>::Receiver closed_receiver() const { return m_closed_rx; }

    // Cancels everything, lets the worker wind down for at most
    // `worker_wait`, then ends the SFTP session and marks it closed.
    asio::awaitable<void> close(std::chrono::steady_clock::duration worker_wait);
    asio::awaitable<void> close() { return close(std::chrono::seconds(2)); }

private:
    struct Parts {
        std::shared_ptr<RemoteFs> remote;
        EventSender event_tx;
        std::shared_ptr<ActiveTransfers> active;
        CancelToken shutdown;
        JobSender job_tx;
        rt::Watch<bool>::Receiver closed_rx;
        ClosedFlag flag;
        EventReceiver event_rx;
        rt::Task<void> worker;
    };
    explicit FilesSession(Parts parts);

    std::shared_ptr<RemoteFs> m_remote;
    TransferQueue m_queue;
    rt::Watch<bool>::Receiver m_closed_rx;
    ClosedFlag m_closed_flag;
    std::mutex m_slots;
    std::optional<EventReceiver> m_events;
    std::optional<rt::Task<void>> m_worker;
};

}  // namespace corvane::files
