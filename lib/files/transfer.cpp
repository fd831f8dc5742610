/*
 * Runs transfer jobs between the local disk and a remote file system. `enqueue` checks the names,
 * registers a cancel token per job and sends the jobs through a channel to `worker_loop`, which
 * runs them one after another, each in a task of its own, and erases the token at the end. A
 * folder job is walked level by level over a growing list: small files are copied several at once,
 * larger ones alone. The token map is shared by queue and worker under its mutex, and a job's
 * errors come back as values that `run_one_job` turns into the final state.
 */
#include "files/transfer.hpp"

#include <cerrno>
#include <deque>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <sys/stat.h>
#include <asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "files/localfs.hpp"
#include "files/path.hpp"
#include "files/sanitize.hpp"
#include "rt/blocking.hpp"
#include "rt/task.hpp"

namespace corvane::files {

namespace {

// Levels of folders in one walk, the root included: the root has depth 0, a folder at depth 63 is
// still listed, and one at depth 64 ends the walk with a limit error.
constexpr std::size_t walk_depth_limit = 64;

// `name` must be a single, already checked component: with an absolute right-hand side,
// `operator/` of std::filesystem would drop `folder` altogether.
std::string local_child(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}

// Fixed texts: a limit error keeps its phrase by reference.
std::string_view depth_phrase(Direction d) {
    return d == Direction::upload ? "directory depth in a recursive upload"
                                  : "directory depth in a recursive download";
}

std::string_view entries_phrase(Direction d) {
    return d == Direction::upload ? "entries in a recursive upload" : "entries in a recursive download";
}

// A folder of a walk is reached from the job's root folder by its names, one
// at a time, so a link planted anywhere below the root is never followed.
struct FolderWalk {
    // Components below the root, in the bytes the file system uses; empty for the root itself.
    // `open_beneath` goes by these.
    std::vector<std::string> names;
    // Full path of the same folder, the base for the paths of its children and for the texts of
    // warnings.
    std::string local;
    // Where the folder is on the remote side: the destination in an upload, the folder to list in
    // a download.
    std::string remote;
    // 0 for the root, the parent's value plus one for the others.
    std::size_t depth = 0;
};

// What a job needs while it walks.
struct JobRun {
    // The references point into the frame of `run_one_job`, so a JobRun must not be used after
    // that coroutine ends.
    const RemoteFs& remote;
    const Job& job;
    CopyJob copy;
    Progress& progress;
    // Entries taken from one folder, and the number named in the warning when a listing was cut
    // short.
    std::size_t list_limit;
    // Entries seen in the whole walk, across its folders; compared with `entries`.
    std::size_t entry_limit;
    std::size_t entries = 0;
    // `remote` for the copies that run in tasks of their own.
    std::shared_ptr<const RemoteFs> shared_remote;

    // Checked before each listing entry.
    std::expected<void, FilesError> count_entry() {
        // Looking at the token here lets a cancelled job stop between two entries even when these
        // are skipped and nothing is copied.
        if (job.token.is_cancelled()) return std::unexpected(FilesError::cancelled());
        // Raised before the comparison, so with a limit of 3 the third entry passes and the fourth
        // fails. Entries that are skipped afterwards have been counted too.
        if (++entries > entry_limit)
            return std::unexpected(FilesError::limit_exceeded(entries_phrase(job.direction), entry_limit));
        return {};
    }
};

// A small file costs round trips rather than bytes: the files of a walk up
// to this size are copied several at once, each counted apart and added to
// the job's progress in listing order as it ends. A larger one waits for
// them and is copied alone, its progress shown as it goes.
constexpr std::uint64_t small_file_bytes = std::uint64_t{1} << 20;
// `start` adds a copy and then waits until 15 are left, so the next one finds room and no more
// than 16 run at a time.
constexpr std::size_t small_files_at_once = 16;

// What one of the files copied at once came to.
struct FileOutcome {
    // Can stay false without an error, when the copy came back with `false`; such a file is not
    // counted as finished.
    bool copied = false;
    std::optional<FilesError> error;
    // Written by its own copy alone while that runs and read after the join, so copies running
    // side by side do not share a counter.
    Progress counted;

    // Sorts the result into `copied` or `error`; after a failure `copied` keeps its initial false.
    void take(std::expected<bool, FilesError> result) {
        if (result)
            copied = *result;
        else
            error = std::move(result).error();
    }
};

// The parameters are taken by value because the coroutine runs on after the loop step that made
// it: its frame then owns the strings, the folder handle and a share of the remote. References to
// the caller's locals would dangle.
asio::awaitable<FileOutcome> counted_upload(std::shared_ptr<const RemoteFs> remote, localfs::SharedFd folder,
                                            std::string local_name, std::string local_source,
                                            std::string remote_folder, std::string name, CopyJob job) {
    FileOutcome out;
    // Progress goes to `out.counted` and not to the job, which gets it from `SmallFiles::settle`
    // once this task is joined.
    out.take(co_await upload_file_at(*remote, std::move(folder), std::move(local_name),
                                     std::move(local_source), std::move(remote_folder), std::move(name), job,
                                     out.counted));
    co_return out;
}

// The download counterpart of `counted_upload`, with its parameters by value for the same reason.
asio::awaitable<FileOutcome> counted_download(std::shared_ptr<const RemoteFs> remote,
                                              std::string remote_source, localfs::SharedFd folder,
                                              std::string local_folder, std::string name, CopyJob job) {
    FileOutcome out;
    out.take(co_await download_file_at(*remote, std::move(remote_source), std::move(folder),
                                       std::move(local_folder), std::move(name), job, out.counted));
    co_return out;
}

// The small files of one walk in flight, each in a task of its own, under a
// token of their own that the job's cancels: a failed file stops the others
// without the job counting as cancelled. Every path out of the walk ends
// with `finish` or `finish_before`, so no copy outlives it.
class SmallFiles {
public:
    // `m_token` is declared before `m_link`, so it exists when the lambda copies it; keep that
    // order. The link goes one way: cancelling the job cancels `m_token`, but cancelling `m_token`
    // leaves the job's token as it was.
    explicit SmallFiles(JobRun& run)
        : m_run(run), m_link(run.job.token.on_cancel([token = m_token] { token.cancel(); })) {}

    // The job's id and policy with the token of this group, so that `settle` can stop these copies
    // after one has failed.
    CopyJob copy_job() const { return CopyJob{m_run.job.id, m_run.job.policy, m_token}; }

    // Waits first while the most are in flight; a failure of an earlier
    // file ends the walk.
    asio::awaitable<std::expected<void, FilesError>> start(asio::awaitable<FileOutcome> copy) {
        // An asio awaitable does nothing until it is awaited or spawned, so the copy begins with
        // `rt::spawn` here. Appending keeps the queue in listing order.
        const auto executor = co_await asio::this_coro::executor;
        m_running.push_back(rt::spawn(executor, std::move(copy)));
        // With 16 in flight this joins the oldest, leaving 15. An error returned here may belong
        // to an earlier file than the one just started, and by then the queue is empty.
        co_return co_await settle(small_files_at_once - 1);
    }

    // Waits for every copy; the first failure in listing order.
    asio::awaitable<std::expected<void, FilesError>> finish() { co_return co_await settle(0); }

    // The walk failed after these files were listed: they are still copied,
    // as one at a time would have, and the failure of one of them comes
    // first.
    asio::awaitable<FilesError> finish_before(FilesError walk_error) {
        // If the walk ended because `start` or `finish` reported a failure, the queue is already
        // empty, this succeeds at once and `walk_error` is passed on.
        auto settled = co_await settle(0);
        // A cancelled copy says less than the reason the walk stopped, so it does not replace
        // `walk_error`.
        if (!settled && settled.error().kind() != FilesError::Kind::cancelled)
            co_return std::move(settled).error();
        co_return walk_error;
    }

private:
    // Joins copies from the front until no more than `keep` are left. A failure further back is
    // noticed only when its turn comes, so the files listed before it can still complete.
    asio::awaitable<std::expected<void, FilesError>> settle(std::size_t keep) {
        std::optional<FilesError> failed;
        // Once a copy has failed, `keep` no longer matters and the queue is emptied. With `keep`
        // 15 and 16 running, a failure of the first means the other 15 are joined as well.
        while (m_running.size() > keep || (failed && !m_running.empty())) {
            auto task = std::move(m_running.front());
            m_running.pop_front();
            auto joined = co_await task.join();
            // A file that got in place before the others stopped still counts.
            if (joined) add_to_job(joined->counted, joined->copied);
            // Later failures are dropped, many being just the effect of the cancel below; what
            // those files counted has already been added.
            if (failed) continue;
            // Without a join result there is no outcome to read a path from, so the error names
            // the source of the whole job.
            if (!joined)
                failed =
                    FilesError::local("copy", m_run.job.item.source_path, "the copy failed unexpectedly");
            else if (joined->error)
                failed = std::move(joined->error);
            // The rest stop, and are waited for: each removes its own partial file.
            if (failed) m_token.cancel();
        }
        if (failed) co_return std::unexpected(std::move(*failed));
        co_return std::expected<void, FilesError>{};
    }

    // Replays one file's private count into the job's progress. It is called from `settle`, one
    // outcome at a time, so the files do not mix.
    void add_to_job(const Progress& counted, bool copied) {
        Progress& job = m_run.progress;
        // Without a name no file was begun, so there is nothing to begin or add. Its warnings are
        // still passed on below.
        if (!counted.name().empty()) {
            job.begin_file(counted.name(), counted.bytes_total());
            job.add_bytes(counted.bytes_done());
        }
        for (const auto& text : counted.warnings()) job.warn(text);
        // Comes last, after the file has been begun and its bytes added; a failed copy leaves its
        // bytes but no finished file.
        if (copied) job.finish_file();
    }

    // Must outlive this object; the callers keep both in nested coroutine frames.
    JobRun& m_run;
    CancelToken m_token;
    CancelToken::Registration m_link;
    // Oldest first, which is also listing order; `settle` relies on it to pick the failure to
    // report.
    std::deque<rt::Task<FileOutcome>> m_running;
};

// Walks breadth first: subfolders are appended to `folders` and handled after those before them.
// It can return success with small copies still running, so the caller has to end with `finish`,
// or with `finish_before` on an error.
asio::awaitable<std::expected<void, FilesError>> upload_dir(JobRun& run, SmallFiles& small,
                                                            localfs::SharedFd root_fd, FolderWalk root) {
    std::vector<FolderWalk> folders{std::move(root)};
    for (std::size_t next = 0; next < folders.size(); ++next) {
        // A copy, not a reference: the `push_back` further down may reallocate the vector and
        // would leave a reference dangling.
        const FolderWalk folder = folders[next];
        // Looked at before the folder is opened or listed, so nothing inside a folder that is too
        // deep is touched.
        if (folder.depth > walk_depth_limit - 1)
            co_return std::unexpected(
                FilesError::limit_exceeded(depth_phrase(Direction::upload), walk_depth_limit));
        // Opened anew from the root handle by its names; `folder.local` alone would resolve links
        // along the way.
        auto local_fd = co_await localfs::open_beneath(root_fd, folder.names, folder.local);
        if (!local_fd) co_return std::unexpected(std::move(local_fd).error());
        auto listed = co_await localfs::list_open_dir(*local_fd, folder.local, run.list_limit);
        if (!listed) co_return std::unexpected(std::move(listed).error());
        if (listed->truncated)
            run.progress.warn(fmt::format("{} holds more than {} entries — the rest were skipped",
                                          localfs::display(folder.local), run.list_limit));
        for (const auto& entry : listed->entries) {
            // Comes before the name checks, so skipped entries use up the limit too.
            if (auto counted = run.count_entry(); !counted) co_return counted;
            // The device gets the name as text; the file is opened by its own bytes.
            const std::string name = core::utf8_lossy(entry.name);
            // Sent as text, two such names would become one.
            if (name != entry.name) {
                run.progress.warn(
                    fmt::format("skipped {}: {}", quoted_name(name), message(NameError::not_utf8)));
                continue;
            }
            // From here on `name` and `entry.name` hold the same bytes; what remains is whether
            // they may be used as one component of a remote path.
            if (auto ok = validate_remote_name(name); !ok) {
                run.progress.warn(fmt::format("skipped an entry: {}", message(ok.error())));
                continue;
            }
            std::string local = local_child(folder.local, entry.name);
            std::string remote = path::join(folder.remote, name);
            switch (entry.kind) {
                case EntryKind::file: {
                    if (entry.size <= small_file_bytes) {
                        // Each copy gets its own copy of the folder handle, so it can go on
                        // reading after the loop has moved to the next folder and `local_fd` is
                        // gone.
                        auto copy = counted_upload(run.shared_remote, *local_fd, entry.name, std::move(local),
                                                   folder.remote, name, small.copy_job());
                        auto started = co_await small.start(std::move(copy));
                        if (!started) co_return started;
                        break;
                    }
                    // Also the place where a failed small file listed earlier ends the walk,
                    // before the large copy is begun.
                    auto settled = co_await small.finish();
                    if (!settled) co_return settled;
                    auto copied = co_await upload_file_at(run.remote, *local_fd, entry.name, std::move(local),
                                                          folder.remote, name, run.copy, run.progress);
                    if (!copied) co_return std::unexpected(std::move(copied).error());
                    break;
                }
                case EntryKind::dir: {
                    // Made in the parent's pass, before the folder is queued, so it is there when
                    // its own files are sent.
                    auto made = co_await ensure_remote_dir(run.remote, remote);
                    if (!made) co_return made;
                    // The child's names are the parent's plus one: below the root, `{"a"}` and an
                    // entry `b` give `{"a", "b"}` at depth 2.
                    std::vector<std::string> names = folder.names;
                    names.push_back(entry.name);
                    folders.push_back(
                        FolderWalk{std::move(names), std::move(local), std::move(remote), folder.depth + 1});
                    break;
                }
                case EntryKind::symlink:
                    run.progress.warn(fmt::format("skipped symlink {}", name));
                    break;
                case EntryKind::other:
                    run.progress.warn(fmt::format("skipped {} (not a regular file)", name));
                    break;
            }
        }
    }
    co_return std::expected<void, FilesError>{};
}

// The mirror of `upload_dir`: lists the remote folder and writes through local handles. Here too
// the caller must wait for the small copies after it returns.
asio::awaitable<std::expected<void, FilesError>> download_dir(JobRun& run, SmallFiles& small,
                                                              localfs::SharedFd root_fd, FolderWalk root) {
    std::vector<FolderWalk> folders{std::move(root)};
    for (std::size_t next = 0; next < folders.size(); ++next) {
        // Copied for the same reason as in `upload_dir`: appending to `folders` may move its
        // elements.
        const FolderWalk folder = folders[next];
        if (folder.depth > walk_depth_limit - 1)
            co_return std::unexpected(
                FilesError::limit_exceeded(depth_phrase(Direction::download), walk_depth_limit));
        auto local_fd = co_await localfs::open_beneath(root_fd, folder.names, folder.local);
        if (!local_fd) co_return std::unexpected(std::move(local_fd).error());
        // Takes the job's token, so a long remote listing can be given up when the job is
        // cancelled.
        auto listed = co_await run.remote.read_entries(folder.remote, run.copy.token);
        if (!listed) co_return std::unexpected(std::move(listed).error());
        if (listed->truncated)
            run.progress.warn(fmt::format("{} holds more than {} entries — the rest were skipped",
                                          folder.remote, run.list_limit));
        for (const auto& entry : listed->entries) {
            if (auto counted = run.count_entry(); !counted) co_return counted;
            // The names come from the server, so each is checked before it becomes part of a local
            // path; a refused one costs a warning, not the job.
            if (auto ok = validate_local_write_name(entry.name); !ok) {
                run.progress.warn(fmt::format("skipped an entry: {}", message(ok.error())));
                continue;
            }
            std::string local = local_child(folder.local, entry.name);
            std::string remote = path::join(folder.remote, entry.name);
            switch (entry.kind) {
                case EntryKind::file: {
                    // The size is optional in a remote listing. A file of unknown size takes the
                    // way of the large ones, since it cannot be told to be small.
                    if (entry.size && *entry.size <= small_file_bytes) {
                        auto copy = counted_download(run.shared_remote, std::move(remote), *local_fd,
                                                     folder.local, entry.name, small.copy_job());
                        auto started = co_await small.start(std::move(copy));
                        if (!started) co_return started;
                        break;
                    }
                    auto settled = co_await small.finish();
                    if (!settled) co_return settled;
                    auto copied = co_await download_file_at(run.remote, remote, *local_fd, folder.local,
                                                            entry.name, run.copy, run.progress);
                    if (!copied) co_return std::unexpected(std::move(copied).error());
                    break;
                }
                case EntryKind::dir: {
                    // The handle it yields is not kept: the folder is opened again by its names
                    // when its turn comes, so folders waiting in the list hold no descriptor.
                    auto made = co_await localfs::make_child_dir(*local_fd, entry.name, local);
                    if (!made) co_return std::unexpected(std::move(made).error());
                    // An empty result without an error means a link has that name. The folder is
                    // not queued, so the whole subtree is left out while the walk goes on.
                    if (!*made) {
                        run.progress.warn(fmt::format(
                            "skipped {} (a local symlink already exists at the destination)", entry.name));
                        break;
                    }
                    std::vector<std::string> names = folder.names;
                    names.push_back(entry.name);
                    folders.push_back(
                        FolderWalk{std::move(names), std::move(local), std::move(remote), folder.depth + 1});
                    break;
                }
                case EntryKind::symlink:
                    run.progress.warn(fmt::format("skipped symlink {}", entry.name));
                    break;
                case EntryKind::other:
                    run.progress.warn(fmt::format("skipped {} (not a regular file)", entry.name));
                    break;
            }
        }
    }
    co_return std::expected<void, FilesError>{};
}

// Uploads the job's item, either as a single file or as a folder with all that is walked below it.
// `::stat` follows links, so a chosen link to a folder counts as a folder.
asio::awaitable<std::expected<void, FilesError>> upload_item(JobRun& run) {
    const std::string& source = run.job.item.source_path;
    auto name = local_file_name(source);
    if (!name) co_return std::unexpected(std::move(name).error());
    if (auto ok = validate_remote_name(*name); !ok)
        co_return std::unexpected(FilesError::invalid_name(*name, ok.error()));
    // Captures a copy of the path, as the work runs away from this coroutine. It reads `errno`
    // right after the failed call, before anything else can change it.
    auto stat_work = [source]() -> std::expected<bool, FilesError> {
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0) return std::unexpected(local_err("stat", source, errno));
        return S_ISDIR(st.st_mode);
    };
    // Starts out as an error, so if `spawn_blocking` throws, the empty handler below leaves this
    // text as the result.
    std::expected<bool, FilesError> is_dir =
        std::unexpected(FilesError::local("stat", source, "background task failed"));
    try {
        is_dir = co_await rt::spawn_blocking(std::move(stat_work));
    } catch (const std::exception&) {
    }
    if (!is_dir) co_return std::unexpected(std::move(is_dir).error());
    if (*is_dir) {
        // The folder keeps its own name under the destination: `docs` sent to `/srv` becomes
        // `/srv/docs`.
        std::string remote_root = path::join(run.job.item.dest_dir, *name);
        auto made = co_await ensure_remote_dir(run.remote, remote_root);
        if (!made) co_return made;
        // The user's chosen folder may be reached through links; nothing
        // below it is.
        auto root_fd = co_await localfs::open_dir(source, false);
        if (!root_fd) co_return std::unexpected(std::move(root_fd).error());
        FolderWalk root{{}, source, std::move(remote_root), 0};
        // Lives outside the walk so that both ways out of it, success and failure, can still wait
        // for the copies in flight.
        SmallFiles small(run);
        auto walked = co_await upload_dir(run, small, std::move(*root_fd), std::move(root));
        if (!walked) {
            auto failed = co_await small.finish_before(std::move(walked).error());
            co_return std::unexpected(std::move(failed));
        }
        co_return co_await small.finish();
    }
    // A single file is the one case in which the total is known beforehand; the folder branch
    // leaves it unset.
    run.progress.files_total = 1;
    auto copied =
        co_await upload_file(run.remote, source, run.job.item.dest_dir, *name, run.copy, run.progress);
    if (!copied) co_return std::unexpected(std::move(copied).error());
    co_return std::expected<void, FilesError>{};
}

// Downloads the job's item. The remote metadata decides between file and folder, and the name is
// taken from the normalized path.
asio::awaitable<std::expected<void, FilesError>> download_item(JobRun& run) {
    const std::string source = path::normalize(run.job.item.source_path);
    const std::string name = path::basename(source);
    if (auto ok = validate_remote_name(name); !ok)
        co_return std::unexpected(FilesError::invalid_name(name, ok.error()));
    // The second check is for the local side: the same name is about to be created on this
    // machine.
    if (auto ok = validate_local_write_name(name); !ok)
        co_return std::unexpected(FilesError::invalid_name(name, ok.error()));
    auto meta = co_await run.remote.file_meta(source);
    if (!meta) co_return std::unexpected(std::move(meta).error());
    // Masks the file type out of the POSIX mode: 0040755 gives 0040000, a folder, while 0100644
    // gives 0100000 and is copied as a file. Without permissions the item is treated as a file.
    if (meta->permissions && (*meta->permissions & 0170000) == 0040000) {
        std::string local_root = local_child(run.job.item.dest_dir, name);
        auto dest = co_await localfs::open_dir(run.job.item.dest_dir, true);
        if (!dest) co_return std::unexpected(std::move(dest).error());
        auto made = co_await localfs::make_child_dir(*dest, name, local_root);
        if (!made) co_return std::unexpected(std::move(made).error());
        // Nothing is copied in this case, yet the result is a success: the job ends as done and
        // the warning tells why it is empty.
        if (!*made) {
            run.progress.warn(fmt::format("refused {}: a symlink already exists at the download destination",
                                          localfs::display(local_root)));
            co_return std::expected<void, FilesError>{};
        }
        // The names start out empty because the root handle is that of the new folder itself, not
        // of the chosen destination.
        FolderWalk root{{}, std::move(local_root), source, 0};
        SmallFiles small(run);
        auto walked = co_await download_dir(run, small, std::move(**made), std::move(root));
        if (!walked) {
            auto failed = co_await small.finish_before(std::move(walked).error());
            co_return std::unexpected(std::move(failed));
        }
        co_return co_await small.finish();
    }
    run.progress.files_total = 1;
    auto copied =
        co_await download_file(run.remote, source, run.job.item.dest_dir, name, run.copy, run.progress);
    if (!copied) co_return std::unexpected(std::move(copied).error());
    co_return std::expected<void, FilesError>{};
}

}  // namespace

Json to_json(const TransferDescriptor& d) {
    Json j = Json::object();
    j["id"] = d.id;
    j["direction"] = std::string(to_string(d.direction));
    j["name"] = d.name;
    return j;
}

Json to_json(const std::vector<TransferDescriptor>& list) {
    Json j = Json::array();
    for (const auto& d : list) j.push_back(to_json(d));
    return j;
}

// Gives the last real component of a path: `/home/docs/` and `/home/docs/.` both give `docs`. An
// empty path, `/`, `.` and a path ending in `..` have no name and are errors.
std::expected<std::string, FilesError> local_file_name(std::string_view p) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // After a trailing slash `i` equals the size; `substr` accepts that position and gives an
    // empty part, which is dropped.
    while (i <= p.size()) {
        const std::size_t slash = p.find('/', i);
        const std::size_t end = slash == std::string_view::npos ? p.size() : slash;
        const std::string_view part = p.substr(i, end - i);
        // "." counts only as the first component of a relative path.
        if (!part.empty() && (part != "." || (parts.empty() && i == 0))) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        i = slash + 1;
    }
    if (parts.empty() || parts.back() == "." || parts.back() == "..")
        return std::unexpected(FilesError::no_file_name(core::utf8_lossy(p)));
    std::string name = core::utf8_lossy(parts.back());
    // A difference means that bytes were replaced during conversion, so the text would no longer
    // name the file on disk.
    if (name != parts.back())
        return std::unexpected(FilesError::invalid_name(std::move(name), NameError::not_utf8));
    return name;
}

// The name an item will have at its destination, or why it cannot have one. `enqueue` uses it to
// refuse bad items before a job exists.
std::expected<std::string, FilesError> item_name(Direction direction, const TransferItem& item) {
    if (direction == Direction::upload) {
        auto name = local_file_name(item.source_path);
        if (!name) return name;
        if (auto ok = validate_remote_name(*name); !ok)
            return std::unexpected(FilesError::invalid_name(*name, ok.error()));
        return name;
    }
    // A download needs a name that holds on both sides: it is read from the remote and then
    // written locally.
    std::string name = path::basename(item.source_path);
    if (auto ok = validate_remote_name(name); !ok)
        return std::unexpected(FilesError::invalid_name(name, ok.error()));
    if (auto ok = validate_local_write_name(name); !ok)
        return std::unexpected(FilesError::invalid_name(name, ok.error()));
    return name;
}

// For display, so it does not fail: an upload path without a usable name is shown whole.
std::string job_display_name(const Job& job) {
    if (job.direction == Direction::download) return path::basename(job.item.source_path);
    auto name = local_file_name(job.item.source_path);
    return name ? *name : job.item.source_path;
}

// `active` is shared with `worker_loop`: this class adds the tokens, the worker removes them.
TransferQueue::TransferQueue(EventSender events, std::shared_ptr<ActiveTransfers> active,
                             CancelToken shutdown, JobSender jobs)
    : m_events(std::move(events)),
      m_active(std::move(active)),
      m_shutdown(std::move(shutdown)),
      m_jobs(std::move(jobs)) {
}

// Queues one job per item and returns their descriptors in the order of the items. The locks are
// taken in the order jobs, then active; code that needs both must keep to it.
std::expected<std::vector<TransferDescriptor>, FilesError> TransferQueue::enqueue(
    Direction direction, std::vector<TransferItem> items, OverwritePolicy policy) {
    if (m_shutdown.is_cancelled()) return std::unexpected(FilesError::closed());
    struct Prepared {
        std::string id;
        std::string name;
        TransferItem item;
        CancelToken token;
    };
    std::vector<Prepared> prepared;
    prepared.reserve(items.size());
    // Goes through all the items before anything is registered or sent, so one bad name refuses
    // the whole batch without a trace.
    for (auto& item : items) {
        auto name = item_name(direction, item);
        if (!name) return std::unexpected(std::move(name).error());
        prepared.push_back(Prepared{core::new_uuid_v4(), std::move(*name), std::move(item), CancelToken()});
    }

    std::vector<TransferDescriptor> out;
    {
        std::lock_guard jobs_lock(m_jobs_mutex);
        // Empty after `close_channel`. The lock is held until the last job is sent, so the channel
        // cannot be closed halfway through a batch.
        if (!m_jobs) return std::unexpected(FilesError::closed());
        {
            std::lock_guard active_lock(m_active->mutex);
            // Must come before the sending: the worker erases the id when a job ends, and a quick
            // job could otherwise end first and leave its token in the map for good.
            for (const auto& p : prepared) m_active->tokens.insert_or_assign(p.id, p.token);
        }
        for (auto& p : prepared) {
            // Sent before the job itself, so that it precedes the events of the running job. A
            // failed send is ignored, since the transfer does not depend on it.
            TransferEvent queued;
            queued.id = p.id;
            queued.direction = direction;
            queued.state = TransferState::queued;
            queued.name = p.name;
            (void)m_events.try_send(std::move(queued));
            // The job carries a copy of the token in the map, which is how `cancel` reaches it.
            // `p.id` is copied, being needed once more for the descriptor.
            if (!m_jobs->try_send(Job{p.id, direction, std::move(p.item), policy, p.token}))
                return std::unexpected(FilesError::closed());
            out.push_back(TransferDescriptor{p.id, direction, std::move(p.name)});
        }
    }
    CORVANE_LOG_INFO("files::transfer", "transfers queued", field("count", out.size()),
                     field("direction", std::string(to_string(direction))));
    return out;
}

// Only asks for the cancellation: true means the id was still registered, and the final state
// comes later from the worker. An unknown or ended id gives false.
bool TransferQueue::cancel(const std::string& id) {
    std::optional<CancelToken> token;
    {
        std::lock_guard lock(m_active->mutex);
        if (auto it = m_active->tokens.find(id); it != m_active->tokens.end()) token = it->second;
    }
    if (!token) return false;
    // Called after the lock is released, so nothing that a cancellation sets off runs while the
    // map is locked.
    token->cancel();
    CORVANE_LOG_INFO("files::transfer", "transfer cancel requested", field("transfer", id));
    return true;
}

void TransferQueue::cancel_all() {
    // First, so that `enqueue` refuses new batches. A batch that got past that check and is
    // missing from the snapshot below is still stopped, as `run_one_job` looks at the shutdown
    // token before it starts.
    m_shutdown.cancel();
    std::vector<CancelToken> tokens;
    {
        std::lock_guard lock(m_active->mutex);
        for (const auto& [id, token] : m_active->tokens) tokens.push_back(token);
    }
    if (tokens.empty()) return;
    for (const auto& t : tokens) t.cancel();
    CORVANE_LOG_INFO("files::transfer", "cancelling session transfers", field("count", tokens.size()));
}

void TransferQueue::close_channel() {
    // Declared before the lock and therefore destroyed after it, so the sender is let go with the
    // mutex already released.
    std::optional<JobSender> sender;
    std::lock_guard lock(m_jobs_mutex);
    sender = std::exchange(m_jobs, std::nullopt);
}

// Counts waiting jobs as well as the running one, since a token stays in the map from `enqueue`
// until the worker is done with the job.
bool TransferQueue::has_active() const {
    std::lock_guard lock(m_active->mutex);
    return !m_active->tokens.empty();
}

// Takes jobs until the channel yields no more. Each is joined before the next is received, so one
// worker runs one job at a time.
asio::awaitable<void> worker_loop(std::shared_ptr<RemoteFs> remote, JobReceiver jobs, EventSender events,
                                  std::shared_ptr<ActiveTransfers> active, CancelToken shutdown,
                                  SftpLimits limits) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto next = co_await jobs.recv();
        if (!next) {
            CORVANE_LOG_DEBUG("files::transfer", "files transfer worker exited");
            co_return;
        }
        // Copied out first, because the job is moved into its task and these are still needed if
        // that fails.
        const std::string id = next->id;
        const Direction direction = next->direction;
        const std::string name = job_display_name(*next);
        auto body = run_one_job(remote, std::move(*next), events, shutdown, limits);
        // In a task of its own, so an exception escaping from a job shows up as a failed join and
        // the loop goes on.
        auto task = rt::spawn(executor, std::move(body));
        auto ended = co_await task.join();
        if (!ended) {
            CORVANE_LOG_ERROR("files::transfer", "files transfer job panicked", field("transfer", id));
            // The job's own Progress went with its task, so a new one reports the final state;
            // without it the transfer would seem to run on.
            Progress progress(id, direction, name, events);
            progress.finish(TransferState::error, "the transfer failed unexpectedly");
        }
        // Erased after the final state has been reported. No `co_await` follows in this pass, so
        // the mutex is not held across a suspension.
        std::lock_guard lock(active->mutex);
        active->tokens.erase(id);
    }
}

// Takes its arguments by value, as it runs in a spawned task; `progress` and the JobRun refer to
// objects in this frame.
asio::awaitable<void> run_one_job(std::shared_ptr<RemoteFs> remote, Job job, EventSender events,
                                  CancelToken shutdown, SftpLimits limits) {
    Progress progress(job.id, job.direction, job_display_name(job), std::move(events));
    // A job cancelled while it waited in the queue ends here, without having been reported as
    // running.
    if (job.token.is_cancelled() || shutdown.is_cancelled()) {
        progress.finish(TransferState::cancelled);
        co_return;
    }
    progress.emit(TransferState::running);
    JobRun run{*remote,
               job,
               CopyJob{job.id, job.policy, job.token},
               progress,
               limits.max_list_entries,
               limits.max_walk_entries,
               0,
               remote};
    std::expected<void, FilesError> result;
    if (job.direction == Direction::upload)
        result = co_await upload_item(run);
    else
        result = co_await download_item(run);
    if (result) {
        // Also the outcome when entries were skipped: those are warnings, not errors.
        progress.finish(TransferState::done);
    } else if (result.error().kind() == FilesError::Kind::cancelled) {
        progress.finish(TransferState::cancelled);
    } else {
        const std::string text = result.error().message();
        CORVANE_LOG_WARN("files::transfer", "transfer failed", field("error", text),
                         field("transfer", job.id));
        progress.finish(TransferState::error, text);
    }
}

// Tries to create the folder first and looks at what is there only if that fails, so an existing
// folder counts as success and a new one costs a single request.
asio::awaitable<std::expected<void, FilesError>> ensure_remote_dir(const RemoteFs& remote, std::string p) {
    auto made = co_await remote.mkdir(p);
    // On a closed connection a second request would tell nothing more, so the error is returned as
    // it is.
    if (made || made.error().kind() == FilesError::Kind::closed) co_return made;
    auto meta = co_await remote.file_meta(p);
    // Returns the error of `mkdir`, which says why the folder is missing, rather than that of the
    // lookup.
    if (!meta) co_return made;
    // A file of that name is never written into, nor replaced by the folder.
    if (meta->permissions && kind_of_mode(meta->permissions) != EntryKind::dir)
        co_return std::unexpected(FilesError::remote(
            "mkdir", std::move(p), "a file of that name is there; a folder never replaces a file"));
    // Reached too when the server sent no permissions: the existing entry is then taken for a
    // folder.
    co_return std::expected<void, FilesError>{};
}

// Lists the destination paths that exist already, for the items themselves; what lies inside a
// folder item is not compared. The first lookup that fails ends the check with its error and no
// list.
asio::awaitable<std::expected<std::vector<std::string>, FilesError>> check_conflicts(
    const RemoteFs& remote, Direction direction, std::vector<TransferItem> items) {
    std::vector<std::string> found;
    for (const auto& item : items) {
        if (direction == Direction::download) {
            const std::string name = path::basename(item.source_path);
            // Such a name is refused by `enqueue` anyway, so it cannot be in conflict with
            // anything.
            if (!validate_remote_name(name) || !validate_local_write_name(name)) continue;
            std::string dest = local_child(item.dest_dir, name);
            auto exists = co_await localfs::exists(dest);
            if (!exists) co_return std::unexpected(std::move(exists).error());
            if (*exists) found.push_back(std::move(dest));
        } else {
            auto name = local_file_name(item.source_path);
            // A path without a file name is an error here, whereas a name that is merely not
            // allowed is passed over on the next line.
            if (!name) co_return std::unexpected(std::move(name).error());
            if (!validate_remote_name(*name)) continue;
            std::string dest = path::join(item.dest_dir, *name);
            auto exists = co_await remote.try_exists(dest);
            if (!exists) co_return std::unexpected(std::move(exists).error());
            if (*exists) found.push_back(std::move(dest));
        }
    }
    co_return found;
}

}  // namespace corvane::files
