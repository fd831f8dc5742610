#pragma once

// Copying one regular file between the local machine and the remote side.
// The data goes to a partial file beside the final name, which it takes only
// once every byte and the modification time are in place; a failed or
// cancelled copy removes the partial file it made, and never a file it did
// not make. Neither side's old file is lost when the new one cannot be put
// in its place.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "files/cancel.hpp"
#include "files/error.hpp"
#include "files/localfs.hpp"
#include "files/progress.hpp"
#include "files/remote_fs.hpp"

namespace corvane::files {

enum class OverwritePolicy : std::uint8_t { overwrite, skip };

struct CopyJob {
    std::string id;  // names the partial file
    OverwritePolicy policy = OverwritePolicy::overwrite;
    CancelToken token;
};

// The longest file name the usual file systems take, in bytes.
inline constexpr std::size_t max_name_bytes = 255;

// The partial name of `name` for job `id`: the name, the id and
// ".corvanepart"; for a name too long for that, its stem is shortened.
std::string partial_name(const std::string& name, const std::string& id);

// True when copied, false when skipped under the skip policy.
asio::awaitable<std::expected<bool, FilesError>> upload_file(const RemoteFs& remote, std::string local_source,
                                                             std::string remote_folder, std::string name,
                                                             const CopyJob& job, Progress& progress);
// `local_name` in the open folder `folder`, shown as `local_source`, opened
// without following a link.
asio::awaitable<std::expected<bool, FilesError>> upload_file_at(
    const RemoteFs& remote, localfs::SharedFd folder, std::string local_name, std::string local_source,
    std::string remote_folder, std::string name, const CopyJob& job, Progress& progress);
asio::awaitable<std::expected<bool, FilesError>> download_file(const RemoteFs& remote,
                                                               std::string remote_source,
                                                               std::string local_folder, std::string name,
                                                               const CopyJob& job, Progress& progress);
// Into the open folder `folder`, shown as `local_folder`; nothing is written
// by path, so a link swapped in for the folder is never written through.
asio::awaitable<std::expected<bool, FilesError>> download_file_at(const RemoteFs& remote,
                                                                  std::string remote_source,
                                                                  localfs::SharedFd folder,
                                                                  std::string local_folder, std::string name,
                                                                  const CopyJob& job, Progress& progress);

}  // namespace corvane::files
