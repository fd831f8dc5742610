#pragma once

// Transfers of one file session: the records the interface sends and gets
// back, the queue that turns a batch into jobs, the one worker that runs them
// one after another, and the job that moves one file or folder tree.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/json.hpp"
#include "files/cancel.hpp"
#include "files/copy.hpp"
#include "files/error.hpp"
#include "files/progress.hpp"
#include "files/remote_fs.hpp"
#include "rt/mpsc.hpp"

namespace corvane::files {

struct TransferItem {
    // Upload: a local file or folder; download: a remote path.
    std::string source_path;
    // The folder that receives it, on the other side.
    std::string dest_dir;
};

struct TransferDescriptor {
    std::string id;
    Direction direction = Direction::upload;
    std::string name;
};

Json to_json(const TransferDescriptor& d);
Json to_json(const std::vector<TransferDescriptor>& list);

struct Job {
    std::string id;
    Direction direction = Direction::upload;
    TransferItem item;
    OverwritePolicy policy = OverwritePolicy::overwrite;
    CancelToken token;
};

// The last ordinary component of a local path as text; none for "..", ".",
// the root or the empty path.
std::expected<std::string, FilesError> local_file_name(std::string_view path);
// The name an item gets, checked by the name rules of its direction.
std::expected<std::string, FilesError> item_name(Direction direction, const TransferItem& item);
std::string job_display_name(const Job& job);

// Transfer id to the job's token, from enqueue until the worker is done with it.
struct ActiveTransfers {
    mutable std::mutex mutex;
    std::unordered_map<std::string, CancelToken> tokens;
};

using JobSender = rt::Mpsc<Job>::Sender;
using JobReceiver = rt::Mpsc<Job>::Receiver;

class TransferQueue {
public:
    TransferQueue(EventSender events, std::shared_ptr<ActiveTransfers> active, CancelToken shutdown,
                  JobSender jobs);

    // Every item is named and checked before anything is queued; each job
    // is reported "queued" before it reaches the worker.
    std::expected<std::vector<TransferDescriptor>, FilesError> enqueue(Direction direction,
                                                                       std::vector<TransferItem> items,
                                                                       OverwritePolicy policy);
    // True when the id is queued or running.
    bool cancel(const std::string& id);
    // Refuses later batches and cancels every job of the session.
    void cancel_all();
    // The worker ends once it has dealt with what is already queued.
    void close_channel();
    bool has_active() const;
    // Cancelled when the session's transfers are all cancelled (its close).
    const CancelToken& shutdown_token() const noexcept { return m_shutdown; }

private:
    EventSender m_events;
    std::shared_ptr<ActiveTransfers> m_active;
    CancelToken m_shutdown;
    // Lock order: m_jobs_mutex, then the active table's.
    std::mutex m_jobs_mutex;
    std::optional<JobSender> m_jobs;
};

// Runs the session's jobs strictly one after another, each in a task of its
// own, until the job channel is closed and empty.
asio::awaitable<void> worker_loop(std::shared_ptr<RemoteFs> remote, JobReceiver jobs, EventSender events,
                                  std::shared_ptr<ActiveTransfers> active, CancelToken shutdown,
                                  SftpLimits limits);

// One job from start to its one final report; never fails itself.
asio::awaitable<void> run_one_job(std::shared_ptr<RemoteFs> remote, Job job, EventSender events,
                                  CancelToken shutdown, SftpLimits limits);

// Creates the folder unless something is there already.
asio::awaitable<std::expected<void, FilesError>> ensure_remote_dir(const RemoteFs& remote, std::string path);

// The destinations of a planned batch that exist already, in item order.
asio::awaitable<std::expected<std::vector<std::string>, FilesError>> check_conflicts(
    const RemoteFs& remote, Direction direction, std::vector<TransferItem> items);

}  // namespace corvane::files
