#pragma once

// The remote file system of one file session. Every failure of the SFTP
// client becomes a FilesError here, in `classify`, which is also where a lost
// connection marks the session closed; once it is closed nothing more is sent.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "files/error.hpp"
#include "files/sftp_client.hpp"
#include "files/stream.hpp"
#include "files/types.hpp"

namespace corvane::files {

struct EntryList {
    std::vector<FileEntry> entries;
    bool truncated = false;
};

class RemoteFs {
public:
    static constexpr std::size_t stalled_replies_limit = 100;

    RemoteFs(std::shared_ptr<sftp::Client> client, ClosedFlag closed, std::size_t max_list_entries,
             std::size_t max_delete_entries = SftpLimits{}.max_delete_entries);

    std::expected<void, FilesError> guard_open() const;
    FilesError classify(std::string_view op, std::string path, const sftp::SftpError& error) const;

    asio::awaitable<std::expected<std::string, FilesError>> canonicalize(std::string path) const;
    asio::awaitable<std::expected<std::string, FilesError>> home() const;
    // A cancelled `cancel` ends the listing at its next read, or while it
    // waits for a reply, with `Cancelled`.
    asio::awaitable<std::expected<DirListing, FilesError>> list_dir(std::string path,
                                                                    std::optional<CancelToken> cancel) const;
    asio::awaitable<std::expected<DirListing, FilesError>> list_dir(std::string path) const {
        return list_dir(std::move(path), std::nullopt);
    }
    // Stops reading the folder as soon as the capped result is known, and
    // fails once the server has sent `stalled_replies_limit` replies in a row
    // without one name the listing keeps (only "." and "..", or refused names).
    asio::awaitable<std::expected<EntryList, FilesError>> read_entries(
        std::string path, std::optional<CancelToken> cancel) const;
    asio::awaitable<std::expected<EntryList, FilesError>> read_entries(std::string path) const {
        return read_entries(std::move(path), std::nullopt);
    }
    asio::awaitable<std::expected<sftp::Attrs, FilesError>> file_meta(std::string path) const;
    asio::awaitable<std::expected<bool, FilesError>> try_exists(std::string path) const;
    asio::awaitable<std::expected<EntryKind, FilesError>> lstat_kind(std::string path) const;
    asio::awaitable<std::expected<void, FilesError>> mkdir(std::string path) const;
    // Plain rename: an existing target is the server's business (OpenSSH
    // refuses it).
    asio::awaitable<std::expected<void, FilesError>> rename(std::string from, std::string to) const;
    // Moves the file `from` onto `to`, replacing what is there (never a
    // folder: that fails and the folder stays as it was), without a moment in
    // which neither the old nor the new file exists under `to` or anywhere:
    // posix-rename when the server offers it; else the old file goes to
    // `aside`, the new one takes its name and the old one is removed, or
    // moved back when that rename fails.
    asio::awaitable<std::expected<void, FilesError>> replace(std::string from, std::string to,
                                                             std::string aside) const;
    asio::awaitable<std::expected<void, FilesError>> remove_file(std::string path) const;
    asio::awaitable<std::expected<void, FilesError>> remove_dir(std::string path) const;
    // Removes the entry at `path`, a link as a link; a folder with
    // `recursive` after everything below it, breadth-first within fixed
    // limits of depth and entries. What was removed before a failure stays.
    asio::awaitable<std::expected<void, FilesError>> delete_entry(std::string path, bool recursive) const;
    asio::awaitable<std::expected<void, FilesError>> set_times(std::string path, std::uint32_t atime,
                                                               std::uint32_t mtime) const;
    // Open files: failures classified with `op` ("write" or "read").
    asio::awaitable<std::expected<sftp::Writer, FilesError>> create_write(std::string path,
                                                                          std::string_view op) const;
    asio::awaitable<std::expected<sftp::Writer, FilesError>> create_write(std::string path) const {
        return create_write(std::move(path), "write");
    }
    // A new file only: an existing one, or a link, is refused and left alone.
    asio::awaitable<std::expected<sftp::Writer, FilesError>> create_new(std::string path) const;
    asio::awaitable<std::expected<sftp::Reader, FilesError>> open_read(std::string path,
                                                                       std::string_view op) const;
    asio::awaitable<std::expected<sftp::Reader, FilesError>> open_read(std::string path) const {
        return open_read(std::move(path), "read");
    }
    // `expected_size`: what `file_meta` just said, so a small file's read
    // and the look for its end go out together.
    asio::awaitable<std::expected<sftp::Reader, FilesError>> open_read(
        std::string path, std::string_view op, std::optional<std::uint64_t> expected_size) const;
    // Never fails; marks the session closed.
    asio::awaitable<void> close() const;

    bool has_posix_rename() const noexcept { return m_client->has_posix_rename(); }
    std::size_t max_list_entries() const noexcept { return m_max_list_entries; }
    std::size_t max_delete_entries() const noexcept { return m_max_delete_entries; }
    const ClosedFlag& closed_flag() const noexcept { return m_closed; }

private:
    std::shared_ptr<sftp::Client> m_client;
    ClosedFlag m_closed;
    std::size_t m_max_list_entries;
    std::size_t m_max_delete_entries;
};

}  // namespace corvane::files
