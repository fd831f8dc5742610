#pragma once

// An SFTP version 3 client (draft-ietf-secsh-filexfer-02) over a ByteStream,
// with OpenSSH's limits@ and posix-rename@ extensions when the server offers
// them. Requests are numbered and matched to their replies, so any number of
// coroutines may use one client at once; each request waits for its reply at
// most the configured time. One coroutine reads the stream and one writes
// it; a request never waits for the stream itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "files/cancel.hpp"
#include "files/stream.hpp"

namespace corvane::files::sftp {

struct Config {
    // A request with no reply by then fails with Timeout; the session stays.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(60);
    // The largest packet we send or accept; the server's own limit, when it
    // reports one, lowers it.
    std::uint32_t max_packet_bytes = 262144;
    // Unanswered requests per open file.
    std::size_t max_writes_in_flight = 64;
    std::size_t max_reads_in_flight = 64;
};

class SftpError {
public:
    enum class Kind : std::uint8_t {
        status,             // the server answered with a failure status
        timeout,            // no reply in time
        limit_exceeded,     // a limit the server advertised would be exceeded
        unexpected_packet,  // a reply of a type the request does not expect
        protocol,           // another anomaly of one reply
        io,                 // the stream failed, ended or fell out of step: the session is gone
        cancelled,          // the caller's token was cancelled while it waited
    };

    static SftpError status(std::uint32_t code, std::string server_message);
    static SftpError timeout() { return SftpError(Kind::timeout, {}); }
    static SftpError limit_exceeded(std::string why) {
        return SftpError(Kind::limit_exceeded, std::move(why));
    }
    static SftpError unexpected_packet() { return SftpError(Kind::unexpected_packet, {}); }
    static SftpError protocol(std::string text) { return SftpError(Kind::protocol, std::move(text)); }
    static SftpError io(std::string text) { return SftpError(Kind::io, std::move(text)); }
    static SftpError cancelled() { return SftpError(Kind::cancelled, "cancelled"); }

    Kind kind() const noexcept { return m_kind; }
    std::uint32_t code() const noexcept { return m_code; }
    // The connection is gone: every later request fails too.
    bool fatal() const noexcept { return m_kind == Kind::io; }
    // "No such file: No such file", "Timeout", "Limit exceeded: ...".
    std::string message() const;

private:
    SftpError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::uint32_t m_code = 0;
    std::string m_text;
};

// Status codes of version 3.
inline constexpr std::uint32_t status_ok = 0;
inline constexpr std::uint32_t status_eof = 1;
inline constexpr std::uint32_t status_no_such_file = 2;
inline constexpr std::uint32_t status_permission_denied = 3;
inline constexpr std::uint32_t status_failure = 4;

// Open flags.
inline constexpr std::uint32_t open_read = 0x01;
inline constexpr std::uint32_t open_write = 0x02;
inline constexpr std::uint32_t open_creat = 0x08;
inline constexpr std::uint32_t open_trunc = 0x10;
inline constexpr std::uint32_t open_excl = 0x20;

struct Attrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime;
    std::optional<std::uint32_t> mtime;
};

struct Name {
    std::string filename;
    Attrs attrs;
};

// What limits@openssh.com reported; zero where the server set none.
struct ServerLimits {
    std::uint64_t max_packet = 0;
    std::uint64_t max_read = 0;
    std::uint64_t max_write = 0;
    std::uint64_t max_open_handles = 0;
};

class Client;

// An open remote file read front to back with requests pipelined. Bytes come
// in file order; a short reply is asked again for its remainder, and the end
// of the file is only the server's EOF status. With the size the file is
// expected to have, the requests stop at that size plus one that looks past
// it, so a small file costs one round trip and no reads beyond its end; data
// past the expected size turns the full pipeline back on.
class Reader {
public:
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept = delete;
    ~Reader();

    // The next bytes; empty at the end of the file. A cancelled token ends
    // the wait at once and abandons the request.
    asio::awaitable<std::expected<std::string, SftpError>> read(const CancelToken* token = nullptr);
    // Abandons what is in flight and closes the handle.
    asio::awaitable<std::expected<void, SftpError>> close();
    // Abandons what is in flight and sends the close without waiting for
    // its answer: after the end of a file read that answer changes nothing.
    void close_detached();

private:
    friend class Client;
    struct Request;
    Reader(std::shared_ptr<Client> client, std::string handle, std::optional<std::uint64_t> expected_size);
    void abandon();

    std::shared_ptr<Client> m_client;
    std::string m_handle;
    std::optional<std::uint64_t> m_expected_size;
    std::uint64_t m_next_offset = 0;
    std::deque<std::unique_ptr<Request>> m_in_flight;
    bool m_eof = false;
    bool m_closed = false;
};

// An open remote file written front to back with requests pipelined. `close`
// goes out behind the writes (and the time stamp) without waiting for them,
// so a small file costs one round trip after its open; the answers are still
// checked in the order sent, and the first failed write is what it reports.
class Writer {
public:
    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept = delete;
    ~Writer();

    // Waits only while the window is full; a cancelled token ends that wait.
    asio::awaitable<std::expected<void, SftpError>> write(std::string_view bytes,
                                                          const CancelToken* token = nullptr);
    // Sends the access and modification times by handle (FSETSTAT) behind
    // the writes, without waiting; its answer is checked by `close` and
    // kept apart in `times_error`, since a file whose time could not be set
    // is still complete.
    std::expected<void, SftpError> set_times(std::uint32_t atime, std::uint32_t mtime);
    asio::awaitable<std::expected<void, SftpError>> close();
    // The failure of the time stamp, once `close` has returned.
    const std::optional<SftpError>& times_error() const noexcept { return m_times_failed; }

private:
    friend class Client;
    struct Request;
    Writer(std::shared_ptr<Client> client, std::string handle);
    asio::awaitable<std::expected<void, SftpError>> settle_oldest(const CancelToken* token = nullptr);

    std::shared_ptr<Client> m_client;
    std::string m_handle;
    std::uint64_t m_offset = 0;
    std::deque<std::unique_ptr<Request>> m_in_flight;
    std::optional<SftpError> m_failed;
    std::optional<SftpError> m_times_failed;
    bool m_closed = false;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    // Sends INIT and waits (the request timeout) for the server's VERSION,
    // then asks for its limits when it offers them.
    static asio::awaitable<std::expected<std::shared_ptr<Client>, SftpError>> start(
        std::shared_ptr<ByteStream> stream, Config config);
    static asio::awaitable<std::expected<std::shared_ptr<Client>, SftpError>> start(
        std::shared_ptr<ByteStream> stream) {
        return start(std::move(stream), Config{});
    }
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    asio::awaitable<std::expected<std::string, SftpError>> realpath(std::string path);
    asio::awaitable<std::expected<Attrs, SftpError>> stat(std::string path);
    asio::awaitable<std::expected<Attrs, SftpError>> lstat(std::string path);
    asio::awaitable<std::expected<void, SftpError>> mkdir(std::string path);
    asio::awaitable<std::expected<void, SftpError>> rmdir(std::string path);
    asio::awaitable<std::expected<void, SftpError>> remove(std::string path);
    // Plain version 3 rename: OpenSSH refuses an existing target.
    asio::awaitable<std::expected<void, SftpError>> rename(std::string from, std::string to);
    // rename(2) on the server, replacing the target in one step; only when
    // `has_posix_rename`.
    asio::awaitable<std::expected<void, SftpError>> posix_rename(std::string from, std::string to);
    asio::awaitable<std::expected<void, SftpError>> set_times(std::string path, std::uint32_t atime,
                                                              std::uint32_t mtime);

    asio::awaitable<std::expected<std::string, SftpError>> opendir(std::string path);
    // Every batch of names to the end of the folder, `ahead` requests in
    // flight: one at a time, each batch costs a round trip. `take` returns
    // false to stop early; a cancelled token ends the read at the next reply
    // or while waiting for one.
    asio::awaitable<std::expected<void, SftpError>> read_dir(std::string handle, std::size_t ahead,
                                                             std::function<bool(std::vector<Name>&)> take,
                                                             const CancelToken* token = nullptr);
    // The CLOSE sent without waiting for its answer: for a read given up on.
    void close_handle_detached(const std::string& handle);
    asio::awaitable<std::expected<void, SftpError>> close_handle(std::string handle);

    // `expected_size`: what a STAT just said, to size the first requests.
    asio::awaitable<std::expected<Reader, SftpError>> open_reader(std::string path,
                                                                  std::optional<std::uint64_t> expected_size);
    // Opened with WRITE, CREAT and TRUNC and no attributes; with `exclusive`
    // CREAT and EXCL instead, so an existing file, or a link, is refused.
    asio::awaitable<std::expected<Writer, SftpError>> open_writer(std::string path, bool exclusive = false);

    // Ends input towards the server; later requests fail.
    asio::awaitable<std::expected<void, SftpError>> close();

    bool has_posix_rename() const noexcept { return m_posix_rename; }
    const std::optional<ServerLimits>& server_limits() const noexcept { return m_limits; }
    std::uint32_t read_length() const noexcept { return m_read_length; }
    std::uint32_t write_length() const noexcept { return m_write_length; }
    const Config& config() const noexcept { return m_config; }

    struct Core;
    // A request on the wire whose reply has not been taken yet.
    class Pending;

private:
    friend class Reader;
    friend class Writer;
    Client(std::shared_ptr<Core> core, Config config);

    asio::awaitable<std::expected<void, SftpError>> status_request(std::uint8_t type, std::string body);
    asio::awaitable<std::expected<Attrs, SftpError>> attrs_request(std::uint8_t type, std::string path);
    asio::awaitable<std::expected<std::string, SftpError>> handle_request(std::uint8_t type,
                                                                          std::string body);

    std::shared_ptr<Core> m_core;
    Config m_config;
    bool m_posix_rename = false;
    bool m_limits_offered = false;
    std::optional<ServerLimits> m_limits;
    std::uint32_t m_read_length = 0;
    std::uint32_t m_write_length = 0;
};

}  // namespace corvane::files::sftp
