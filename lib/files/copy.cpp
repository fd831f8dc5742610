#include "files/copy.hpp"

#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "files/localfs.hpp"
#include "files/path.hpp"
#include "files/sanitize.hpp"
#include "rt/blocking.hpp"

namespace corvane::files {

namespace {

constexpr std::size_t copy_chunk = 131072;

// A local file the copy has open, shared with the blocking pool's tasks.
using SharedFd = std::shared_ptr<core::UniqueFd>;

struct ReadResult {
    std::string bytes;
    int error = 0;
};

asio::awaitable<ReadResult> read_local_chunk(SharedFd fd) {
    auto work = [fd] {
        ReadResult r;
        r.bytes.resize(copy_chunk);
        for (;;) {
            const ssize_t n = ::read(fd->get(), r.bytes.data(), r.bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                r.error = errno;
                r.bytes.clear();
            } else {
                r.bytes.resize(static_cast<std::size_t>(n));
            }
            return r;
        }
    };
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
    return name + "." + id + ".corvanepart";
}

namespace {

using OpenedSource = std::pair<core::UniqueFd, struct stat>;
using SourceOpener = std::function<std::expected<OpenedSource, FilesError>()>;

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

    auto opened = co_await rt::spawn_blocking(std::move(open_work));
    if (!opened) co_return std::unexpected(std::move(opened).error());
    auto source = std::make_shared<core::UniqueFd>(std::move(opened->first));
    const struct stat st = opened->second;

    progress.begin_file(name, static_cast<std::uint64_t>(st.st_size));
    const std::string partial = path::join(remote_folder, partial_name(name, job.id));

    // Made new, so that a file already at the partial name (not this copy's)
    // is neither written through nor removed.
    auto writer = co_await remote.create_new(partial);
    if (!writer) co_return std::unexpected(std::move(writer).error());
    auto copy = [&]() -> asio::awaitable<std::expected<void, FilesError>> {
        for (;;) {
            if (job.token.is_cancelled()) co_return std::unexpected(FilesError::cancelled());
            auto chunk = co_await read_local_chunk(source);
            if (chunk.error)
                co_return std::unexpected(local_err("read", localfs::display(local_source), chunk.error));
            if (chunk.bytes.empty()) break;
            auto written = co_await writer->write(chunk.bytes, &job.token);
            if (!written && written.error().kind() == sftp::SftpError::Kind::cancelled)
                co_return std::unexpected(FilesError::cancelled());
            if (!written) co_return std::unexpected(remote.classify("write", partial, written.error()));
            progress.add_bytes(chunk.bytes.size());
        }
        auto closed = co_await writer->close();
        if (!closed) co_return std::unexpected(remote.classify("write", partial, closed.error()));
        co_return std::expected<void, FilesError>{};
    };
    auto copied = co_await copy();
    if (!copied) {
        (void)co_await remote.remove_file(partial);
        co_return std::unexpected(std::move(copied).error());
    }

    if (st.st_mtim.tv_sec >= 0) {
        const auto t = static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
        auto stamped = co_await remote.set_times(partial, t, t);
        if (!stamped)
            CORVANE_LOG_DEBUG("files::copy", "could not preserve mtime on upload",
                              field("error", stamped.error().message()));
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

    const std::string partial = partial_name(name, job.id);
    const std::string partial_path = (std::filesystem::path(local_folder) / partial).string();

    // The partial file is made in the open folder, exclusively and never
    // through a link, and renamed in it.
    auto open_work = [folder, partial, partial_path]() -> std::expected<SharedFd, FilesError> {
        auto file = std::make_shared<core::UniqueFd>(::openat(
            folder->get(), partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!*file) return std::unexpected(local_err("create", localfs::display(partial_path), errno));
        return file;
    };

    auto reader = co_await remote.open_read(remote_source);
    if (!reader) co_return std::unexpected(std::move(reader).error());
    auto opened = co_await rt::spawn_blocking(std::move(open_work));
    // A partial file of that name that this copy did not make stays.
    if (!opened) co_return std::unexpected(std::move(opened).error());
    const SharedFd file = *opened;

    auto copy = [&]() -> asio::awaitable<std::expected<void, FilesError>> {
        for (;;) {
            if (job.token.is_cancelled()) co_return std::unexpected(FilesError::cancelled());
            auto chunk = co_await reader->read(&job.token);
            if (!chunk && chunk.error().kind() == sftp::SftpError::Kind::cancelled)
                co_return std::unexpected(FilesError::cancelled());
            if (!chunk) co_return std::unexpected(remote.classify("read", remote_source, chunk.error()));
            if (chunk->empty()) break;
            const std::size_t n = chunk->size();
            auto write_work = [file, bytes = std::move(*chunk)] { return write_fully(file->get(), bytes); };
            const int e = co_await rt::spawn_blocking(std::move(write_work));
            if (e != 0) co_return std::unexpected(local_err("write", localfs::display(partial_path), e));
            progress.add_bytes(n);
        }
        (void)co_await reader->close();
        // The data and the time stamp reach the disk before the name does.
        const std::optional<std::uint32_t> mtime = meta->mtime;
        auto finish_work = [file, mtime]() -> int {
            if (mtime) {
                const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*mtime), 0}};
                if (::futimens(file->get(), times) != 0)
                    CORVANE_LOG_DEBUG("files::copy", "could not preserve mtime on download",
                                      field("error", os_error_text(errno)));
            }
            if (::fsync(file->get()) != 0) return errno;
            return 0;
        };
        const int e = co_await rt::spawn_blocking(std::move(finish_work));
        if (e != 0) co_return std::unexpected(local_err("write", localfs::display(partial_path), e));
        co_return std::expected<void, FilesError>{};
    };
    auto copied = co_await copy();
    if (copied) {
        // renameat replaces whatever has the final name, a link included,
        // without writing through it.
        auto rename_work = [folder, partial, name, partial_path]() -> std::expected<void, FilesError> {
            if (::renameat(folder->get(), partial.c_str(), folder->get(), name.c_str()) != 0)
                return std::unexpected(local_err("rename", localfs::display(partial_path), errno));
            (void)::fsync(folder->get());
            return {};
        };
        copied = co_await rt::spawn_blocking(std::move(rename_work));
    }
    if (!copied) {
        auto cleanup = [folder, partial] { (void)::unlinkat(folder->get(), partial.c_str(), 0); };
        co_await rt::spawn_blocking(std::move(cleanup));
        co_return std::unexpected(std::move(copied).error());
    }
    progress.finish_file();
    co_return true;
}

}  // namespace corvane::files
