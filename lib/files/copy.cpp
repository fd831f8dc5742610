#include "files/copy.hpp"

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "files/localfs.hpp"
#include "files/path.hpp"
#include "files/sanitize.hpp"
#include "rt/blocking.hpp"

namespace corvane::files {

namespace {

constexpr std::size_t copy_chunk = 131072;
// Downloaded bytes gathered before one trip to the blocking pool writes them:
// a trip per reply cost more than the write itself.
constexpr std::size_t local_flush_bytes = std::size_t{1} << 20;

// A local file the copy has open, shared with the blocking pool's tasks.
using SharedFd = std::shared_ptr<core::UniqueFd>;

struct ReadResult {
    std::string bytes;
    int error = 0;
    bool eof = false;  // the read that found the end came back empty
};

// Fills one chunk, or stops at the end of the file, so that a file smaller
// than a chunk is read, end included, in one trip to the blocking pool.
ReadResult read_chunk_blocking(int fd) {
    ReadResult r;
    r.bytes.resize(copy_chunk);
    std::size_t got = 0;
    while (got < r.bytes.size()) {
        const ssize_t n = ::read(fd, r.bytes.data() + got, r.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.error = errno;
            r.bytes.clear();
            return r;
        }
        if (n == 0) {
            r.eof = true;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    r.bytes.resize(got);
    return r;
}

asio::awaitable<ReadResult> read_local_chunk(SharedFd fd) {
    auto work = [fd] { return read_chunk_blocking(fd->get()); };
    co_return co_await rt::spawn_blocking(std::move(work));
}

int write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string remote_type_of(std::uint32_t mode) {
    switch (mode & 0170000) {
        case 0010000:
            return "a named pipe";
        case 0020000:
            return "a character device";
        case 0060000:
            return "a block device";
        case 0140000:
            return "a socket";
        case 0120000:
            return "a symbolic link";
        default:
            return "not a regular file";
    }
}

}  // namespace

std::string partial_name(const std::string& name, const std::string& id) {
    const std::string suffix = "." + id + ".corvanepart";
    if (name.size() + suffix.size() <= max_name_bytes) return name + suffix;
    // Too long for a file name: a cut stem (never inside a UTF-8 sequence)
    // and a hash of the whole name, so two long names that begin alike keep
    // partial files of their own.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    const std::string mark = fmt::format("~{:016x}", hash);
    std::size_t keep = max_name_bytes - suffix.size() - mark.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + mark + suffix;
}

namespace {

using OpenedSource = std::pair<core::UniqueFd, struct stat>;
using SourceOpener = std::function<std::expected<OpenedSource, FilesError>()>;

struct OpenedFirst {
    OpenedSource source;
    ReadResult first_chunk;
};

// Refused unless it is a regular file: a device or a pipe would never end.
std::expected<OpenedSource, FilesError> opened_source(std::expected<core::UniqueFd, core::FileError> fd,
                                                      const std::string& shown) {
    if (!fd) {
        if (fd.error().step == core::FileStep::not_regular)
            return std::unexpected(FilesError::local("read", localfs::display(shown), "not a regular file"));
        return std::unexpected(local_err("read", localfs::display(shown), fd.error().errc.value()));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::unexpected(local_err("stat", localfs::display(shown), errno));
    return std::pair{std::move(*fd), st};
}

asio::awaitable<std::expected<bool, FilesError>> upload_opened(const RemoteFs& remote, SourceOpener open_work,
                                                               std::string local_source,
                                                               std::string remote_folder, std::string name,
                                                               const CopyJob& job, Progress& progress) {
    if (auto ok = validate_remote_name(name); !ok)
        co_return std::unexpected(FilesError::invalid_name(name, ok.error()));
    const std::string final_path = path::join(remote_folder, name);
    if (job.policy == OverwritePolicy::skip) {
        auto exists = co_await remote.try_exists(final_path);
        if (!exists) co_return std::unexpected(std::move(exists).error());
        if (*exists) {
            progress.warn(fmt::format("skipped {} (already exists)", name));
            co_return false;
        }
    }

    // The first chunk comes with the open: a small file is then read whole
    // in one trip to the blocking pool.
    auto open_and_read = [open = std::move(open_work)]() -> std::expected<OpenedFirst, FilesError> {
        auto opened = open();
        if (!opened) return std::unexpected(std::move(opened).error());
        ReadResult first = read_chunk_blocking(opened->first.get());
        return OpenedFirst{std::move(*opened), std::move(first)};
    };
    auto opened = co_await rt::spawn_blocking(std::move(open_and_read));
    if (!opened) co_return std::unexpected(std::move(opened).error());
    if (opened->first_chunk.error)
        co_return std::unexpected(
            local_err("read", localfs::display(local_source), opened->first_chunk.error));
    auto source = std::make_shared<core::UniqueFd>(std::move(opened->source.first));
    const struct stat st = opened->source.second;

    progress.begin_file(name, static_cast<std::uint64_t>(st.st_size));
    const std::string partial = path::join(remote_folder, partial_name(name, job.id));

    // Made new, so that a file already at the partial name (not this copy's)
    // is neither written through nor removed.
    auto writer = co_await remote.create_new(partial);
    if (!writer) co_return std::unexpected(std::move(writer).error());
    auto copy = [&]() -> asio::awaitable<std::expected<void, FilesError>> {
        ReadResult chunk = std::move(opened->first_chunk);
        for (;;) {
            if (job.token.is_cancelled()) co_return std::unexpected(FilesError::cancelled());
            if (chunk.error)
                co_return std::unexpected(local_err("read", localfs::display(local_source), chunk.error));
            if (!chunk.bytes.empty()) {
                auto written = co_await writer->write(chunk.bytes, &job.token);
                if (!written && written.error().kind() == sftp::SftpError::Kind::cancelled)
                    co_return std::unexpected(FilesError::cancelled());
                if (!written) co_return std::unexpected(remote.classify("write", partial, written.error()));
                progress.add_bytes(chunk.bytes.size());
                if (job.token.is_cancelled()) co_return std::unexpected(FilesError::cancelled());
            }
            if (chunk.eof) break;
            chunk = co_await read_local_chunk(source);
        }
        // The time stamp and the close follow the writes at once; their
        // answers are still read in order, so a failed write is reported as
        // the write it was.
        if (st.st_mtim.tv_sec >= 0) {
            const auto t = static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
            if (auto sent = writer->set_times(t, t); !sent)
                co_return std::unexpected(remote.classify("write", partial, sent.error()));
        }
        auto closed = co_await writer->close();
        if (!closed) co_return std::unexpected(remote.classify("write", partial, closed.error()));
        if (const auto& times = writer->times_error())
            CORVANE_LOG_DEBUG("files::copy", "could not preserve mtime on upload",
                              field("error", remote.classify("set times", partial, *times).message()));
        co_return std::expected<void, FilesError>{};
    };
    auto copied = co_await copy();
    if (!copied) {
        (void)co_await remote.remove_file(partial);
        co_return std::unexpected(std::move(copied).error());
    }

    // The old file is replaced only by the complete new one, in one step
    // where the server can, and never removed before the new one is in place.
    std::expected<void, FilesError> placed;
    if (job.policy == OverwritePolicy::overwrite) {
        const std::string aside = path::join(remote_folder, name + "." + job.id + ".corvaneold");
        placed = co_await remote.replace(partial, final_path, aside);
    } else {
        // Nothing was there at the check; a plain rename never replaces what
        // appeared since.
        placed = co_await remote.rename(partial, final_path);
    }
    if (!placed) {
        (void)co_await remote.remove_file(partial);
        co_return std::unexpected(std::move(placed).error());
    }
    progress.finish_file();
    co_return true;
}

}  // namespace

asio::awaitable<std::expected<bool, FilesError>> upload_file(const RemoteFs& remote, std::string local_source,
                                                             std::string remote_folder, std::string name,
                                                             const CopyJob& job, Progress& progress) {
    // Opened once, without blocking on a FIFO.
    SourceOpener open_work = [local_source] {
        return opened_source(core::open_regular(local_source), local_source);
    };
    co_return co_await upload_opened(remote, std::move(open_work), std::move(local_source),
                                     std::move(remote_folder), std::move(name), job, progress);
}

asio::awaitable<std::expected<bool, FilesError>> upload_file_at(
    const RemoteFs& remote, localfs::SharedFd folder, std::string local_name, std::string local_source,
    std::string remote_folder, std::string name, const CopyJob& job, Progress& progress) {
    SourceOpener open_work = [folder, local_name, local_source] {
        return opened_source(core::open_regular_at(folder->get(), local_name), local_source);
    };
    co_return co_await upload_opened(remote, std::move(open_work), std::move(local_source),
                                     std::move(remote_folder), std::move(name), job, progress);
}

namespace {

// The local side of one download, used by one blocking task at a time. The
// partial file is made on the first write, in the open folder, exclusively
// and never through a link, and renamed in it.
struct LocalPartial {
    localfs::SharedFd folder;
    std::string partial;
    std::string partial_path;
    std::string name;
    std::optional<std::uint32_t> mtime;
    core::UniqueFd file;
    bool created = false;

    std::expected<void, FilesError> flush(const std::vector<std::string>& pieces, bool last) {
        if (!created) {
            file = core::UniqueFd(::openat(folder->get(), partial.c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!file) return std::unexpected(local_err("create", localfs::display(partial_path), errno));
            created = true;
        }
        for (const auto& piece : pieces)
            if (const int e = write_fully(file.get(), piece); e != 0)
                return std::unexpected(local_err("write", localfs::display(partial_path), e));
        if (!last) return {};
        // The data and the time stamp reach the disk before the name does.
        if (mtime) {
            const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*mtime), 0}};
            if (::futimens(file.get(), times) != 0)
                CORVANE_LOG_DEBUG("files::copy", "could not preserve mtime on download",
                                  field("error", os_error_text(errno)));
        }
        if (::fsync(file.get()) != 0)
            return std::unexpected(local_err("write", localfs::display(partial_path), errno));
        // renameat replaces whatever has the final name, a link included,
        // without writing through it.
        if (::renameat(folder->get(), partial.c_str(), folder->get(), name.c_str()) != 0)
            return std::unexpected(local_err("rename", localfs::display(partial_path), errno));
        (void)::fsync(folder->get());
        // Renamed: nothing of ours is left under the partial name.
        created = false;
        return {};
    }
};

}  // namespace

asio::awaitable<std::expected<bool, FilesError>> download_file(const RemoteFs& remote,
                                                               std::string remote_source,
                                                               std::string local_folder, std::string name,
                                                               const CopyJob& job, Progress& progress) {
    if (auto ok = validate_local_write_name(name); !ok)
        co_return std::unexpected(FilesError::invalid_name(name, ok.error()));
    auto folder = co_await localfs::open_dir(local_folder, false);
    if (!folder) {
        const std::string partial_path =
            (std::filesystem::path(local_folder) / partial_name(name, job.id)).string();
        co_return std::unexpected(
            FilesError::local("create", localfs::display(partial_path), folder.error().detail()));
    }
    co_return co_await download_file_at(remote, std::move(remote_source), std::move(*folder),
                                        std::move(local_folder), std::move(name), job, progress);
}

asio::awaitable<std::expected<bool, FilesError>> download_file_at(const RemoteFs& remote,
                                                                  std::string remote_source,
                                                                  localfs::SharedFd folder,
                                                                  std::string local_folder, std::string name,
                                                                  const CopyJob& job, Progress& progress) {
    if (auto ok = validate_local_write_name(name); !ok)
        co_return std::unexpected(FilesError::invalid_name(name, ok.error()));
    if (job.policy == OverwritePolicy::skip) {
        auto exists_work = [folder, name]() -> bool {
            struct stat st {};
            return ::fstatat(folder->get(), name.c_str(), &st, 0) == 0;
        };
        const bool exists = co_await rt::spawn_blocking(std::move(exists_work));
        if (exists) {
            progress.warn(fmt::format("skipped {} (already exists)", name));
            co_return false;
        }
    }
    auto meta = co_await remote.file_meta(remote_source);
    if (!meta) co_return std::unexpected(std::move(meta).error());
    if (meta->permissions && (*meta->permissions & 0170000) != 0100000)
        co_return std::unexpected(
            FilesError::remote("read", remote_source, remote_type_of(*meta->permissions)));
    progress.begin_file(name, meta->size);

    auto local = std::make_shared<LocalPartial>();
    local->folder = folder;
    local->partial = partial_name(name, job.id);
    local->partial_path = (std::filesystem::path(local_folder) / local->partial).string();
    local->name = name;
    local->mtime = meta->mtime;

    auto reader = co_await remote.open_read(remote_source, "read", meta->size);
    if (!reader) co_return std::unexpected(std::move(reader).error());

    auto copy = [&]() -> asio::awaitable<std::expected<void, FilesError>> {
        std::vector<std::string> gathered;
        std::size_t gathered_bytes = 0;
        for (;;) {
            if (job.token.is_cancelled()) co_return std::unexpected(FilesError::cancelled());
            auto chunk = co_await reader->read(&job.token);
            if (!chunk && chunk.error().kind() == sftp::SftpError::Kind::cancelled)
                co_return std::unexpected(FilesError::cancelled());
            if (!chunk) co_return std::unexpected(remote.classify("read", remote_source, chunk.error()));
            if (chunk->empty()) break;
            gathered_bytes += chunk->size();
            gathered.push_back(std::move(*chunk));
            if (gathered_bytes >= local_flush_bytes) {
                auto work = [local, pieces = std::move(gathered)] { return local->flush(pieces, false); };
                gathered = {};
                CO_TRY_VOID(co_await rt::spawn_blocking(std::move(work)));
                progress.add_bytes(gathered_bytes);
                gathered_bytes = 0;
            }
        }
        // The end was seen: the handle's close has nothing left to say.
        reader->close_detached();
        // The rest of the bytes, the time stamp, the flush to disk, the
        // rename and the folder's flush, in one trip.
        auto work = [local, pieces = std::move(gathered)] { return local->flush(pieces, true); };
        CO_TRY_VOID(co_await rt::spawn_blocking(std::move(work)));
        progress.add_bytes(gathered_bytes);
        co_return std::expected<void, FilesError>{};
    };
    auto copied = co_await copy();
    if (!copied) {
        // Only a partial file this copy made; one that was there before stays.
        if (local->created) {
            auto cleanup = [local] { (void)::unlinkat(local->folder->get(), local->partial.c_str(), 0); };
            co_await rt::spawn_blocking(std::move(cleanup));
        }
        co_return std::unexpected(std::move(copied).error());
    }
    progress.finish_file();
    co_return true;
}

}  // namespace corvane::files
