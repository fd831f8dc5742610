/*
 * Runs file operations on the server through one shared SFTP client, as coroutines that return a
 * value or a FilesError. Most take the same path: check the closed flag, await one client call,
 * and hand a failure to classify, which marks the session closed when the error is fatal, so the
 * next guarded call stops before it reaches the client. Listing, replacing and recursive deletion
 * chain several such calls, and the server's files may change between them. Nothing is undone
 * after a failure, except that replace tries to move the old file back.
 */
#include "files/remote_fs.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "files/path.hpp"
#include "files/sanitize.hpp"

namespace corvane::files {

using sftp::SftpError;

namespace {

// READDIR requests a listing keeps in flight; OpenSSH answers each with at
// most a hundred names, so one at a time a large folder is mostly waiting.
constexpr std::size_t list_requests_ahead = 8;

// The UTF-8 check comes first, so the loop can take 0xc2 as the start of a two-byte character. C2
// 85 is refused, for example, while C2 A0 passes.
bool usable_path(std::string_view p) {
    if (core::utf8_valid_up_to(p) != p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (c == 0xc2 && i + 1 < p.size() && static_cast<unsigned char>(p[i + 1]) < 0xa0) return false;
    }
    return true;
}

}  // namespace

RemoteFs::RemoteFs(std::shared_ptr<sftp::Client> client, ClosedFlag closed, std::size_t max_list_entries,
                   std::size_t max_delete_entries)
    : m_client(std::move(client)),
      m_closed(std::move(closed)),
      m_max_list_entries(max_list_entries),
      m_max_delete_entries(max_delete_entries) {
}

// Looks only at the flag and sends nothing, so a connection lost since the last reply shows up in
// the next client call, through classify.
std::expected<void, FilesError> RemoteFs::guard_open() const {
    if (m_closed.is_closed()) return std::unexpected(FilesError::closed());
    return {};
}

// A fatal error drops the path and the message: the caller sees a closed session, and only the log
// names the operation. With any other error the session stays usable, and the message goes through
// sanitize_detail before it lands in the error text.
FilesError RemoteFs::classify(std::string_view op, std::string path, const SftpError& error) const {
    if (error.fatal()) {
        m_closed.mark_closed();
        CORVANE_LOG_WARN("files::sftp", "sftp session failed fatally", field("op", op));
        return FilesError::closed();
    }
    return FilesError::remote(op, std::move(path), sanitize_detail(error.message()));
}

// Returns from the calling coroutine itself, which a helper function could not do, so it fits only
// coroutines whose result is an expected with a FilesError. Methods without it, such as list_dir
// and delete_entry, rely on the guarded methods they call first.
#define REMOTE_GUARD()                                                                           \
    do {                                                                                         \
        if (auto open = guard_open(); !open) co_return std::unexpected(std::move(open).error()); \
    } while (false)

asio::awaitable<std::expected<std::string, FilesError>> RemoteFs::canonicalize(std::string path) const {
    REMOTE_GUARD();
    // Passed without a move because the failure below still has to name the path; the other
    // methods treat the path they report in the same way.
    auto r = co_await m_client->realpath(path);
    if (!r) co_return std::unexpected(classify("canonicalize", std::move(path), r.error()));
    // The answer is shown as the listing's path and in error texts, and
    // asked for again: refused unless it is clean text.
    if (!usable_path(*r))
        co_return std::unexpected(FilesError::remote(
            "canonicalize", sanitize_detail(path),
            "the server answered with a path holding control characters or invalid UTF-8: " +
                sanitize_detail(*r)));
    // This only tidies slashes; "." and ".." were for the server to resolve in its answer.
    co_return path::normalize(*r);
}

asio::awaitable<std::expected<std::string, FilesError>> RemoteFs::home() const {
    // The server resolves a relative path against its starting directory, so "." yields the place
    // where the session begins.
    co_return co_await canonicalize(".");
}

asio::awaitable<std::expected<DirListing, FilesError>> RemoteFs::list_dir(
    std::string dir, std::optional<CancelToken> cancel) const {
    auto canonical = co_await canonicalize(std::move(dir));
    if (!canonical) co_return std::unexpected(std::move(canonical).error());
    // canonicalize takes no token, so a cancel that arrived while it waited is noticed here,
    // before a folder is opened.
    if (cancel && cancel->is_cancelled()) co_return std::unexpected(FilesError::cancelled());
    auto read = co_await read_entries(*canonical, std::move(cancel));
    if (!read) co_return std::unexpected(std::move(read).error());
    DirListing listing;
    // The parent has to be worked out before the next line moves the path away.
    listing.parent = path::parent(*canonical);
    listing.path = std::move(*canonical);
    listing.entries = std::move(read->entries);
    listing.truncated = read->truncated;
    co_return listing;
}

// Opens the folder, lets the client hand each batch of names to `take`, then closes the handle.
// After a successful opendir each way out either closes the handle or follows a fatal error, and a
// new early return has to keep to that.
asio::awaitable<std::expected<EntryList, FilesError>> RemoteFs::read_entries(
    std::string dir, std::optional<CancelToken> cancel) const {
    REMOTE_GUARD();
    if (cancel && cancel->is_cancelled()) co_return std::unexpected(FilesError::cancelled());
    auto handle = co_await m_client->opendir(dir);
    if (!handle) co_return std::unexpected(classify("list", std::move(dir), handle.error()));
    EntryList out;
    std::size_t refused = 0;
    // Replies in a row that gave nothing to keep: a server that only ever
    // sends "." and ".." or refused names would otherwise be read forever.
    std::size_t stalled = 0;
    std::optional<SftpError> failure;
    // Returning false ends the read, either because the cap is passed or because too many batches
    // gave nothing. The lambda refers to locals of this coroutine, so it must not be called after
    // the coroutine has ended.
    std::function<bool(std::vector<sftp::Name>&)> take = [&](std::vector<sftp::Name>& names) {
        const std::size_t kept_before = out.entries.size();
        for (auto& name : names) {
            if (name.filename == "." || name.filename == "..") continue;
            // Tested before adding, so a folder that holds exactly the cap is not marked as
            // truncated. With a cap of 2, the third name other than "." and ".." sets the flag,
            // even one that would have been refused.
            if (out.entries.size() == m_max_list_entries) {
                out.truncated = true;
                return false;
            }
            // A name that is not UTF-8 could not be shown or asked for again.
            if (core::utf8_valid_up_to(name.filename) != name.filename.size() ||
                !validate_remote_name(name.filename)) {
                ++refused;
                continue;
            }
            FileEntry& entry = out.entries.emplace_back();
            entry.kind = kind_of_mode(name.attrs.permissions);
            entry.perms = perms_of_mode(name.attrs.permissions);
            entry.size = name.attrs.size;
            if (name.attrs.mtime) entry.mtime = *name.attrs.mtime;
            entry.name = std::move(name.filename);
        }
        // One kept name resets the count, while an empty batch raises it. A batch that hits the
        // cap returns earlier and leaves the count below the limit, so a truncated listing is not
        // mistaken for a stalled one further down.
        stalled = out.entries.size() == kept_before ? stalled + 1 : 0;
        return stalled < stalled_replies_limit;
    };
    auto read = co_await m_client->read_dir(*handle, list_requests_ahead, std::move(take),
                                            cancel ? &*cancel : nullptr);
    if (!read) failure = std::move(read).error();
    if (failure) {
        // A fatal error leaves no session to send a close on. Otherwise the close is not awaited,
        // so the caller gets the failure without waiting for another reply.
        if (!failure->fatal()) m_client->close_handle_detached(*handle);
        // Sorted out before classify, which would report the caller's own cancel as a failure of
        // the server.
        if (failure->kind() == SftpError::Kind::cancelled) co_return std::unexpected(FilesError::cancelled());
        co_return std::unexpected(classify("list", std::move(dir), *failure));
    }
    // `take` can end the read without an error from the client, so a stall has to be recognised by
    // its count.
    if (stalled >= stalled_replies_limit) {
        m_client->close_handle_detached(*handle);
        co_return std::unexpected(FilesError::remote(
            "list", std::move(dir),
            fmt::format("the server sent {} replies in a row without a usable name", stalled)));
    }
    // Awaited, unlike the closes above: if it fails, the whole listing fails, although the entries
    // were read.
    auto closed = co_await m_client->close_handle(*handle);
    if (!closed) co_return std::unexpected(classify("list", std::move(dir), closed.error()));
    if (refused > 0)
        CORVANE_LOG_WARN("files::sftp", "dropped directory entries with unsafe names",
                         field("refused", refused));
    CORVANE_LOG_DEBUG("files::sftp", "remote listing", field("entries", out.entries.size()),
                      field("truncated", out.truncated));
    co_return out;
}

asio::awaitable<std::expected<sftp::Attrs, FilesError>> RemoteFs::file_meta(std::string p) const {
    REMOTE_GUARD();
    auto r = co_await m_client->stat(p);
    if (!r) co_return std::unexpected(classify("stat", std::move(p), r.error()));
    co_return *r;
}

// Only the "no such file" status means false. Another failure, such as denied access, does not
// prove the file absent and stays an error. As stat follows links, a link whose target is gone
// counts as absent.
asio::awaitable<std::expected<bool, FilesError>> RemoteFs::try_exists(std::string p) const {
    REMOTE_GUARD();
    auto r = co_await m_client->stat(p);
    if (r) co_return true;
    if (r.error().kind() == SftpError::Kind::status && r.error().code() == sftp::status_no_such_file)
        co_return false;
    co_return std::unexpected(classify("stat", std::move(p), r.error()));
}

// lstat describes a link itself, which lets delete_entry remove a link to a folder without
// entering the folder.
asio::awaitable<std::expected<EntryKind, FilesError>> RemoteFs::lstat_kind(std::string p) const {
    REMOTE_GUARD();
    auto r = co_await m_client->lstat(p);
    if (!r) co_return std::unexpected(classify("stat", std::move(p), r.error()));
    co_return kind_of_mode(r->permissions);
}

asio::awaitable<std::expected<void, FilesError>> RemoteFs::mkdir(std::string p) const {
    REMOTE_GUARD();
    auto r = co_await m_client->mkdir(p);
    if (!r) co_return std::unexpected(classify("mkdir", std::move(p), r.error()));
    co_return std::expected<void, FilesError>{};
}

asio::awaitable<std::expected<void, FilesError>> RemoteFs::rename(std::string from, std::string to) const {
    REMOTE_GUARD();
    auto r = co_await m_client->rename(from, std::move(to));
    if (!r) co_return std::unexpected(classify("rename", std::move(from), r.error()));
    co_return std::expected<void, FilesError>{};
}

// The fallback needs `aside` to be a free name, since an occupied one is left to the server like
// any other rename target. Between its two renames nothing stands under `to`, and the old file is
// found only under `aside`.
asio::awaitable<std::expected<void, FilesError>> RemoteFs::replace(std::string from, std::string to,
                                                                   std::string aside) const {
    REMOTE_GUARD();
    if (m_client->has_posix_rename()) {
        auto r = co_await m_client->posix_rename(from, to);
        if (r) co_return std::expected<void, FilesError>{};
        // A server may advertise the extension and still refuse it; only a
        // status answer lets the plain form be tried.
        if (r.error().kind() != SftpError::Kind::status)
            co_return std::unexpected(classify("rename", std::move(from), r.error()));
    }
    // What is there decides, the link itself and not what it points to: a
    // folder is never moved aside to make room for a file.
    auto there = co_await m_client->lstat(to);
    // With no old file there is nothing to move aside, and a plain rename is enough. Any other
    // lstat failure stops here, before anything has moved.
    if (!there) {
        if (there.error().kind() == SftpError::Kind::status &&
            there.error().code() == sftp::status_no_such_file)
            co_return co_await rename(std::move(from), std::move(to));
        co_return std::unexpected(classify("stat", std::move(to), there.error()));
    }
    if (kind_of_mode(there->permissions) == EntryKind::dir)
        co_return std::unexpected(FilesError::remote(
            "rename", std::move(to), "a folder of that name is there; a file never replaces a folder"));
    // If this fails, both files are still under their own names.
    auto moved = co_await m_client->rename(to, aside);
    if (!moved) co_return std::unexpected(classify("rename", std::move(to), moved.error()));
    auto renamed = co_await m_client->rename(from, to);
    if (!renamed) {
        // Whether or not the old file can be moved back, the caller gets the error of the rename
        // that failed. If it cannot, the old file stays under `aside`, and the log entry tells
        // where.
        auto back = co_await m_client->rename(aside, to);
        if (!back)
            CORVANE_LOG_WARN("files::sftp", "could not move the replaced file back", field("path", aside),
                             field("error", back.error().message()));
        co_return std::unexpected(classify("rename", std::move(from), renamed.error()));
    }
    // The new file is in place by now, so a leftover under `aside` is only logged and the call
    // still succeeds.
    auto removed = co_await m_client->remove(aside);
    if (!removed)
        CORVANE_LOG_DEBUG("files::sftp", "could not remove the replaced file", field("path", aside),
                          field("error", removed.error().message()));
    co_return std::expected<void, FilesError>{};
}

asio::awaitable<std::expected<void, FilesError>> RemoteFs::remove_file(std::string p) const {
    REMOTE_GUARD();
    auto r = co_await m_client->remove(p);
    if (!r) co_return std::unexpected(classify("delete", std::move(p), r.error()));
    co_return std::expected<void, FilesError>{};
}

asio::awaitable<std::expected<void, FilesError>> RemoteFs::remove_dir(std::string p) const {
    REMOTE_GUARD();
    auto r = co_await m_client->rmdir(p);
    if (!r) co_return std::unexpected(classify("delete", std::move(p), r.error()));
    co_return std::expected<void, FilesError>{};
}

// A recursive delete makes two passes: the first lists the folders and removes files as it meets
// them, the second removes the emptied folders. The limits are tested during the first pass, so
// running into one can leave the tree partly deleted.
asio::awaitable<std::expected<void, FilesError>> RemoteFs::delete_entry(std::string p, bool recursive) const {
    constexpr std::size_t max_depth = 63;
    const std::size_t max_entries = m_max_delete_entries;
    auto kind = co_await lstat_kind(p);
    if (!kind) co_return std::unexpected(std::move(kind).error());
    if (*kind != EntryKind::dir) co_return co_await remove_file(std::move(p));
    if (!recursive) co_return co_await remove_dir(std::move(p));

    // Folders in the order found; each is removed after every one found below it.
    std::vector<std::pair<std::string, std::size_t>> folders{{path::normalize(p), 0}};
    std::size_t walked = 0;
    // The list grows during the walk, so the loop goes by index and copies the folder's path:
    // emplace_back may move the storage and leave a reference dangling.
    for (std::size_t next = 0; next < folders.size(); ++next) {
        const std::string folder = folders[next].first;
        const std::size_t depth = folders[next].second;
        // The starting folder has depth 0, so depths 0 to 63 pass, 64 levels in all; a folder at
        // depth 64 fails before it is listed.
        if (depth > max_depth)
            co_return std::unexpected(FilesError::limit_exceeded("recursive delete depth", max_depth + 1));
        auto listed = co_await read_entries(folder);
        if (!listed) co_return std::unexpected(std::move(listed).error());
        // Entries missing from a cut listing would stay behind and keep the folder from being
        // removed, so the delete stops before touching the entries of this folder.
        if (listed->truncated)
            co_return std::unexpected(FilesError::limit_exceeded(
                "entries in one directory of a recursive delete", m_max_list_entries));
        for (const auto& entry : listed->entries) {
            // Counts files and folders below the starting folder, but not that folder. With a
            // limit of 3, the fourth entry ends the walk before it is removed.
            if (++walked > max_entries)
                co_return std::unexpected(
                    FilesError::limit_exceeded("entries in a recursive delete", max_entries));
            std::string child = path::join(folder, entry.name);
            if (entry.kind == EntryKind::dir) {
                folders.emplace_back(std::move(child), depth + 1);
            } else {
                auto removed = co_await remove_file(std::move(child));
                if (!removed) co_return removed;
            }
        }
    }
    // rmdir needs an empty folder, and reverse order puts children before parents: folders found
    // as a, a/b, a/c, a/b/d are removed as a/b/d, a/c, a/b, a.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        auto removed = co_await remove_dir(it->first);
        if (!removed) co_return removed;
    }
    CORVANE_LOG_INFO("files::sftp", "recursive remote delete complete", field("removed", walked));
    co_return std::expected<void, FilesError>{};
}

asio::awaitable<std::expected<void, FilesError>> RemoteFs::set_times(std::string p, std::uint32_t atime,
                                                                     std::uint32_t mtime) const {
    REMOTE_GUARD();
    auto r = co_await m_client->set_times(p, atime, mtime);
    if (!r) co_return std::unexpected(classify("set times", std::move(p), r.error()));
    co_return std::expected<void, FilesError>{};
}

asio::awaitable<std::expected<sftp::Writer, FilesError>> RemoteFs::create_write(std::string p,
                                                                                std::string_view op) const {
    REMOTE_GUARD();
    auto r = co_await m_client->open_writer(p);
    if (!r) co_return std::unexpected(classify(op, std::move(p), r.error()));
    co_return std::move(*r);
}

asio::awaitable<std::expected<sftp::Writer, FilesError>> RemoteFs::create_new(std::string p) const {
    REMOTE_GUARD();
    auto r = co_await m_client->open_writer(p, true);
    if (!r) co_return std::unexpected(classify("write", std::move(p), r.error()));
    co_return std::move(*r);
}

asio::awaitable<std::expected<sftp::Reader, FilesError>> RemoteFs::open_read(std::string p,
                                                                             std::string_view op) const {
    // The empty optional selects the overload that takes a size, which also holds the guard, and
    // tells the client that no size is known.
    const std::optional<std::uint64_t> unknown;
    co_return co_await open_read(std::move(p), op, unknown);
}

asio::awaitable<std::expected<sftp::Reader, FilesError>> RemoteFs::open_read(
    std::string p, std::string_view op, std::optional<std::uint64_t> expected_size) const {
    REMOTE_GUARD();
    auto r = co_await m_client->open_reader(p, expected_size);
    if (!r) co_return std::unexpected(classify(op, std::move(p), r.error()));
    co_return std::move(*r);
}

// There is no guard here, and a failed close is only logged. Either way the flag is set
// afterwards, so later guarded calls return the closed error.
asio::awaitable<void> RemoteFs::close() const {
    auto r = co_await m_client->close();
    if (!r) CORVANE_LOG_DEBUG("files::sftp", "sftp close failed", field("error", r.error().message()));
    m_closed.mark_closed();
}

#undef REMOTE_GUARD

}  // namespace corvane::files
