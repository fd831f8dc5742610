#include "files/sftp_client.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "core/ssh_wire.hpp"
#include "core/try.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "rt/timeout.hpp"

namespace corvane::files::sftp {

namespace {

enum : std::uint8_t {
    fxp_init = 1,
    fxp_version = 2,
    fxp_open = 3,
    fxp_close = 4,
    fxp_read = 5,
    fxp_write = 6,
    fxp_lstat = 7,
    fxp_setstat = 9,
    fxp_fsetstat = 10,
    fxp_opendir = 11,
    fxp_readdir = 12,
    fxp_remove = 13,
    fxp_mkdir = 14,
    fxp_rmdir = 15,
    fxp_realpath = 16,
    fxp_stat = 17,
    fxp_rename = 18,
    fxp_status = 101,
    fxp_handle = 102,
    fxp_data = 103,
    fxp_name = 104,
    fxp_attrs = 105,
    fxp_extended = 200,
    fxp_extended_reply = 201,
};

constexpr std::uint32_t attr_size = 0x1;
constexpr std::uint32_t attr_uidgid = 0x2;
constexpr std::uint32_t attr_permissions = 0x4;
constexpr std::uint32_t attr_acmodtime = 0x8;
constexpr std::uint32_t attr_extended = 0x80000000u;

// Handles are at most 256 bytes in version 3.
constexpr std::size_t max_handle = 256;
// Room for the fields around the data of a READ reply and a WRITE request.
constexpr std::uint32_t read_overhead = 64;
constexpr std::uint32_t write_overhead = 64 + max_handle;
constexpr std::uint32_t smallest_packet = 1024;
// The input of an incoming packet: the largest we accept plus its header.
constexpr std::uint32_t inbound_slack = 1024;
constexpr std::size_t stream_read_size = 262144;
// Packets the writer joins into one write of the stream.
constexpr std::size_t writer_batch_bytes = 1u << 20;

using core::ssh_wire::get_u32;
using core::ssh_wire::put_string;
using core::ssh_wire::put_u32;
using core::ssh_wire::put_u64;

// Reads the fields of one packet; every read past its end fails the parse.
class WireReader : public core::ssh_wire::Reader {
public:
    using Reader::Reader;

    std::optional<Attrs> attrs() {
        auto flags = u32();
        if (!flags) return std::nullopt;
        Attrs a;
        if (*flags & attr_size) {
            auto v = u64();
            if (!v) return std::nullopt;
            a.size = *v;
        }
        if (*flags & attr_uidgid) {
            auto uid = u32();
            auto gid = u32();
            if (!uid || !gid) return std::nullopt;
            a.uid = *uid;
            a.gid = *gid;
        }
        if (*flags & attr_permissions) {
            auto v = u32();
            if (!v) return std::nullopt;
            a.permissions = *v;
        }
        if (*flags & attr_acmodtime) {
            auto at = u32();
            auto mt = u32();
            if (!at || !mt) return std::nullopt;
            a.atime = *at;
            a.mtime = *mt;
        }
        if (*flags & attr_extended) {
            auto count = u32();
            if (!count) return std::nullopt;
            // Each pair takes at least eight bytes, so the count cannot run
            // past the packet without failing here.
            for (std::uint32_t i = 0; i < *count; ++i)
                if (!string() || !string()) return std::nullopt;
        }
        return a;
    }
};

std::string_view status_name(std::uint32_t code) {
    static constexpr std::string_view names[] = {
        "Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
        "Bad message", "No connection", "Connection lost", "Operation unsupported"};
    return code < std::size(names) ? names[code] : std::string_view("Unknown status");
}

SftpError malformed() {
    return SftpError::protocol("malformed reply");
}

}  // namespace

SftpError SftpError::status(std::uint32_t code, std::string server_message) {
    SftpError e(Kind::status, std::move(server_message));
    e.m_code = code;
    return e;
}

std::string SftpError::message() const {
    switch (m_kind) {
        case Kind::status:
            return fmt::format("{}: {}", status_name(m_code), m_text);
        case Kind::timeout:
            return "Timeout";
        case Kind::limit_exceeded:
            return "Limit exceeded: " + m_text;
        case Kind::unexpected_packet:
            return "Unexpected packet";
        case Kind::protocol:
        case Kind::io:
        case Kind::cancelled:
            return m_text;
    }
    return m_text;
}

// Not a packet type: the wait was cancelled.
constexpr std::uint8_t cancelled_marker = 0;

// A reply: its type and what follows the request id; for DATA only the
// data, taken out of its string on arrival so the bytes are copied once.
struct Reply {
    std::uint8_t type = 0;
    std::string body;
    // A DATA packet whose string runs past its end.
    bool malformed_data = false;
};

struct Client::Core {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, rt::Oneshot<Reply>::Sender> pending;
    std::optional<rt::Oneshot<Reply>::Sender> version_tx;
    std::uint32_t next_id = 1;
    std::optional<SftpError> dead;
    std::chrono::steady_clock::duration timeout{};
    rt::Mpsc<std::string>::Sender outbox;

    // Every waiting request and every later one fails with `e`.
    void fail(SftpError e) {
        std::unordered_map<std::uint32_t, rt::Oneshot<Reply>::Sender> dropped;
        std::optional<rt::Oneshot<Reply>::Sender> version;
        std::lock_guard lock(mutex);
        if (!dead) dead = std::move(e);
        dropped.swap(pending);
        version.swap(version_tx);
    }

    SftpError dead_error() {
        std::lock_guard lock(mutex);
        return dead ? *dead : SftpError::io("session closed");
    }

    void forget(std::uint32_t id) {
        std::optional<rt::Oneshot<Reply>::Sender> dropped;
        std::lock_guard lock(mutex);
        auto it = pending.find(id);
        if (it == pending.end()) return;
        dropped.emplace(std::move(it->second));
        pending.erase(it);
    }

    static std::string frame(std::uint8_t type, std::uint32_t id, std::string_view body) {
        std::string packet;
        packet.reserve(9 + body.size());
        put_u32(packet, static_cast<std::uint32_t>(5 + body.size()));
        packet += static_cast<char>(type);
        put_u32(packet, id);
        packet.append(body);
        return packet;
    }

    // Ends the wait for `id` as cancelled; its late reply is dropped.
    void abort(std::uint32_t id) {
        std::optional<rt::Oneshot<Reply>::Sender> tx;
        {
            std::lock_guard lock(mutex);
            auto it = pending.find(id);
            if (it == pending.end()) return;
            tx.emplace(std::move(it->second));
            pending.erase(it);
        }
        (void)tx->send(Reply{cancelled_marker, {}});
    }

    // A request whose reply nobody waits for.
    void send_detached(std::uint8_t type, std::string_view body) {
        std::uint32_t id = 0;
        {
            std::lock_guard lock(mutex);
            if (dead) return;
            id = next_id++;
        }
        (void)outbox.try_send(frame(type, id, body));
    }

    void dispatch(std::uint8_t type, std::string_view payload) {
        if (type == fxp_version) {
            std::optional<rt::Oneshot<Reply>::Sender> tx;
            {
                std::lock_guard lock(mutex);
                tx.swap(version_tx);
            }
            if (tx) (void)tx->send(Reply{type, std::string(payload)});
            return;
        }
        if (payload.size() < 4) {
            fail(SftpError::io("a reply without a request id"));
            return;
        }
        const std::uint32_t id = get_u32(payload.data());
        std::optional<rt::Oneshot<Reply>::Sender> tx;
        {
            std::lock_guard lock(mutex);
            auto it = pending.find(id);
            // A reply to a request that timed out or was abandoned.
            if (it == pending.end()) return;
            tx.emplace(std::move(it->second));
            pending.erase(it);
        }
        payload.remove_prefix(4);
        if (type == fxp_data) {
            WireReader r(payload);
            auto data = r.string();
            if (!data) {
                (void)tx->send(Reply{type, {}, true});
                return;
            }
            payload = *data;
        }
        (void)tx->send(Reply{type, std::string(payload)});
    }
};

class Client::Pending {
public:
    Pending(std::shared_ptr<Core> core, std::uint32_t id, rt::Oneshot<Reply>::Receiver rx)
        : m_core(std::move(core)),
          m_id(id),
          m_rx(std::move(rx)),
          m_deadline(std::chrono::steady_clock::now() + m_core->timeout) {}
    Pending(Pending&&) noexcept = default;
    Pending& operator=(Pending&&) noexcept = delete;
    ~Pending() {
        if (m_core && m_waiting) m_core->forget(m_id);
    }

    asio::awaitable<std::expected<Reply, SftpError>> wait() {
        auto op = m_rx.recv();
        auto r = co_await rt::timeout_at(m_deadline, std::move(op));
        m_waiting = false;
        if (!r) {
            m_core->forget(m_id);
            co_return std::unexpected(SftpError::timeout());
        }
        if (!*r) co_return std::unexpected(m_core->dead_error());
        if ((*r)->type == cancelled_marker) co_return std::unexpected(SftpError::cancelled());
        co_return std::move(**r);
    }

    std::uint32_t id() const noexcept { return m_id; }
    const std::shared_ptr<Core>& core() const noexcept { return m_core; }

    // Cancellation of `token` ends the wait for this request.
    CancelToken::Registration cancel_with(const CancelToken* token) const {
        if (!token) return {};
        return token->on_cancel([core = m_core, id = m_id] { core->abort(id); });
    }

private:
    std::shared_ptr<Core> m_core;
    std::uint32_t m_id;
    rt::Oneshot<Reply>::Receiver m_rx;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_waiting = true;
};

namespace {

std::expected<Client::Pending, SftpError> send_request(const std::shared_ptr<Client::Core>& core,
                                                       std::uint8_t type, std::string_view body) {
    auto [tx, rx] = rt::Oneshot<Reply>::channel();
    std::uint32_t id = 0;
    {
        std::lock_guard lock(core->mutex);
        if (core->dead) return std::unexpected(*core->dead);
        id = core->next_id++;
        core->pending.emplace(id, std::move(tx));
    }
    Client::Pending pending(core, id, std::move(rx));
    if (!core->outbox.try_send(Client::Core::frame(type, id, body)))
        core->fail(SftpError::io("session closed"));
    return pending;
}

std::expected<void, SftpError> expect_status(const Reply& reply) {
    if (reply.type != fxp_status) return std::unexpected(SftpError::unexpected_packet());
    WireReader r(reply.body);
    auto code = r.u32();
    if (!code) return std::unexpected(malformed());
    if (*code == status_ok) return {};
    // The message and language tag are missing from some old servers.
    auto text = r.string();
    return std::unexpected(SftpError::status(*code, std::string(text.value_or(""))));
}

// A failure status when the reply is one, else the unexpected-packet error.
SftpError not_expected(const Reply& reply) {
    if (reply.type == fxp_status) {
        auto s = expect_status(reply);
        if (!s) return s.error();
        return SftpError::protocol("a success status where data was expected");
    }
    return SftpError::unexpected_packet();
}

// Packets are parsed where they were read. A read that has the start of a
// packet asks for its remainder only, so the buffer usually ends on a packet
// boundary and is reused from its front without moving bytes.
asio::awaitable<void> read_loop(std::weak_ptr<Client::Core> weak, std::shared_ptr<ByteStream> stream,
                                std::uint32_t max_inbound) {
    std::size_t capacity = stream_read_size;
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t begin = 0;
    std::size_t end = 0;
    for (;;) {
        std::size_t want = stream_read_size;
        if (end - begin >= 4) want = 4 + std::size_t(get_u32(buffer.get() + begin)) - (end - begin);
        if (capacity - end < want) {
            std::memmove(buffer.get(), buffer.get() + begin, end - begin);
            end -= begin;
            begin = 0;
            if (capacity - end < want) {
                const std::size_t grown = std::max(capacity * 2, end + want);
                auto bigger = std::make_unique_for_overwrite<char[]>(grown);
                std::memcpy(bigger.get(), buffer.get(), end);
                buffer = std::move(bigger);
                capacity = grown;
            }
        }
        auto got = co_await stream->read_into(std::span<char>(buffer.get() + end, want));
        auto core = weak.lock();
        if (!core) co_return;
        if (!got) {
            core->fail(SftpError::io(got.error()));
            co_return;
        }
        if (*got == 0) {
            core->fail(SftpError::io("session closed"));
            co_return;
        }
        end += *got;
        while (end - begin >= 4) {
            const std::uint32_t len = get_u32(buffer.get() + begin);
            if (len == 0 || len > max_inbound) {
                // The stream cannot be followed any further.
                core->fail(SftpError::io(fmt::format(
                    "the server sent a packet of {} bytes, over the limit of {}", len, max_inbound)));
                co_return;
            }
            if (end - begin - 4 < len) break;
            const auto type = static_cast<std::uint8_t>(buffer[begin + 4]);
            core->dispatch(type, std::string_view(buffer.get() + begin + 5, len - 1));
            begin += 4 + std::size_t(len);
        }
        if (begin == end) begin = end = 0;
    }
}

// An empty packet asks the writer to end the input towards the server.
asio::awaitable<void> write_loop(std::weak_ptr<Client::Core> weak, std::shared_ptr<ByteStream> stream,
                                 rt::Mpsc<std::string>::Receiver outbox) {
    for (;;) {
        auto next = co_await outbox.recv();
        if (!next || next->empty()) break;
        std::string batch = std::move(*next);
        bool end = false;
        while (batch.size() < writer_batch_bytes) {
            auto more = outbox.try_recv();
            if (!more) break;
            if (more->empty()) {
                end = true;
                break;
            }
            batch += *more;
        }
        auto written = co_await stream->write_all(std::move(batch));
        if (!written) {
            if (auto core = weak.lock()) core->fail(SftpError::io(written.error()));
            co_return;
        }
        if (end) break;
    }
    outbox.close();
    (void)co_await stream->shutdown();
}

}  // namespace

Client::Client(std::shared_ptr<Core> core, Config config) : m_core(std::move(core)), m_config(config) {
}

Client::~Client() {
    m_core->fail(SftpError::io("session closed"));
    (void)m_core->outbox.try_send(std::string());
}

asio::awaitable<std::expected<std::shared_ptr<Client>, SftpError>> Client::start(
    std::shared_ptr<ByteStream> stream, Config config) {
    auto ex = co_await asio::this_coro::executor;
    auto core = std::make_shared<Core>();
    core->timeout = config.request_timeout;
    auto [out_tx, out_rx] = rt::Mpsc<std::string>::unbounded_channel();
    core->outbox = std::move(out_tx);
    const std::uint32_t max_inbound = std::max(config.max_packet_bytes, smallest_packet) + inbound_slack;
    rt::spawn(ex, read_loop(core, stream, max_inbound));
    rt::spawn(ex, write_loop(core, stream, std::move(out_rx)));

    auto [vtx, vrx] = rt::Oneshot<Reply>::channel();
    core->version_tx.emplace(std::move(vtx));
    std::string init;
    put_u32(init, 5);
    init += static_cast<char>(fxp_init);
    put_u32(init, 3);
    (void)core->outbox.try_send(std::move(init));
    // From here on the client's destructor ends the stream on every failure.
    std::shared_ptr<Client> client(new Client(core, config));

    auto op = vrx.recv();
    auto got = co_await rt::timeout(config.request_timeout, std::move(op));
    if (!got) co_return std::unexpected(SftpError::timeout());
    if (!*got) co_return std::unexpected(core->dead_error());
    WireReader r((*got)->body);
    auto version = r.u32();
    if (!version) co_return std::unexpected(malformed());
    if (*version < 3)
        co_return std::unexpected(SftpError::protocol(fmt::format("unsupported SFTP version {}", *version)));
    while (!r.empty()) {
        auto name = r.string();
        auto data = r.string();
        if (!name || !data) co_return std::unexpected(malformed());
        if (*name == "posix-rename@openssh.com" && *data == "1") client->m_posix_rename = true;
        if (*name == "limits@openssh.com" && *data == "1") client->m_limits_offered = true;
    }

    std::uint64_t packet = config.max_packet_bytes;
    std::uint64_t max_read = 0;
    std::uint64_t max_write = 0;
    if (client->m_limits_offered) {
        std::string body;
        put_string(body, "limits@openssh.com");
        CO_TRY(auto pending, send_request(core, fxp_extended, body));
        CO_TRY(auto reply, co_await pending.wait());
        if (reply.type != fxp_extended_reply) co_return std::unexpected(not_expected(reply));
        WireReader lr(reply.body);
        ServerLimits limits;
        auto a = lr.u64();
        auto b = lr.u64();
        auto c = lr.u64();
        auto d = lr.u64();
        if (!a || !b || !c || !d) co_return std::unexpected(malformed());
        limits = ServerLimits{*a, *b, *c, *d};
        client->m_limits = limits;
        if (limits.max_packet) packet = std::min(packet, limits.max_packet);
        max_read = limits.max_read;
        max_write = limits.max_write;
    }
    if (packet < smallest_packet)
        co_return std::unexpected(SftpError::limit_exceeded(
            fmt::format("the server's packet limit of {} bytes is below {}", packet, smallest_packet)));
    std::uint64_t read_length = packet - read_overhead;
    std::uint64_t write_length = packet - write_overhead;
    if (max_read) read_length = std::min(read_length, max_read);
    if (max_write) write_length = std::min(write_length, max_write);
    client->m_read_length = static_cast<std::uint32_t>(read_length);
    client->m_write_length = static_cast<std::uint32_t>(write_length);
    co_return client;
}

asio::awaitable<std::expected<void, SftpError>> Client::status_request(std::uint8_t type, std::string body) {
    CO_TRY(auto pending, send_request(m_core, type, body));
    CO_TRY(auto reply, co_await pending.wait());
    co_return expect_status(reply);
}

asio::awaitable<std::expected<Attrs, SftpError>> Client::attrs_request(std::uint8_t type, std::string path) {
    std::string body;
    put_string(body, path);
    CO_TRY(auto pending, send_request(m_core, type, body));
    CO_TRY(auto reply, co_await pending.wait());
    if (reply.type != fxp_attrs) co_return std::unexpected(not_expected(reply));
    WireReader r(reply.body);
    auto attrs = r.attrs();
    if (!attrs) co_return std::unexpected(malformed());
    co_return *attrs;
}

asio::awaitable<std::expected<std::string, SftpError>> Client::handle_request(std::uint8_t type,
                                                                              std::string body) {
    CO_TRY(auto pending, send_request(m_core, type, body));
    CO_TRY(auto reply, co_await pending.wait());
    if (reply.type != fxp_handle) co_return std::unexpected(not_expected(reply));
    WireReader r(reply.body);
    auto handle = r.string();
    if (!handle || handle->size() > max_handle) co_return std::unexpected(malformed());
    co_return std::string(*handle);
}

asio::awaitable<std::expected<std::string, SftpError>> Client::realpath(std::string path) {
    std::string body;
    put_string(body, path);
    CO_TRY(auto pending, send_request(m_core, fxp_realpath, body));
    CO_TRY(auto reply, co_await pending.wait());
    if (reply.type != fxp_name) co_return std::unexpected(not_expected(reply));
    WireReader r(reply.body);
    auto count = r.u32();
    if (!count) co_return std::unexpected(malformed());
    if (*count == 0) co_return std::unexpected(SftpError::protocol("no file"));
    auto name = r.string();
    if (!name) co_return std::unexpected(malformed());
    co_return std::string(*name);
}

asio::awaitable<std::expected<Attrs, SftpError>> Client::stat(std::string path) {
    co_return co_await attrs_request(fxp_stat, std::move(path));
}

asio::awaitable<std::expected<Attrs, SftpError>> Client::lstat(std::string path) {
    co_return co_await attrs_request(fxp_lstat, std::move(path));
}

asio::awaitable<std::expected<void, SftpError>> Client::mkdir(std::string path) {
    std::string body;
    put_string(body, path);
    put_u32(body, 0);
    co_return co_await status_request(fxp_mkdir, std::move(body));
}

asio::awaitable<std::expected<void, SftpError>> Client::rmdir(std::string path) {
    std::string body;
    put_string(body, path);
    co_return co_await status_request(fxp_rmdir, std::move(body));
}

asio::awaitable<std::expected<void, SftpError>> Client::remove(std::string path) {
    std::string body;
    put_string(body, path);
    co_return co_await status_request(fxp_remove, std::move(body));
}

asio::awaitable<std::expected<void, SftpError>> Client::rename(std::string from, std::string to) {
    std::string body;
    put_string(body, from);
    put_string(body, to);
    co_return co_await status_request(fxp_rename, std::move(body));
}

asio::awaitable<std::expected<void, SftpError>> Client::posix_rename(std::string from, std::string to) {
    if (!m_posix_rename)
        co_return std::unexpected(SftpError::status(8, "posix-rename@openssh.com is not offered"));
    std::string body;
    put_string(body, "posix-rename@openssh.com");
    put_string(body, from);
    put_string(body, to);
    co_return co_await status_request(fxp_extended, std::move(body));
}

asio::awaitable<std::expected<void, SftpError>> Client::set_times(std::string path, std::uint32_t atime,
                                                                  std::uint32_t mtime) {
    std::string body;
    put_string(body, path);
    put_u32(body, attr_acmodtime);
    put_u32(body, atime);
    put_u32(body, mtime);
    co_return co_await status_request(fxp_setstat, std::move(body));
}

asio::awaitable<std::expected<std::string, SftpError>> Client::opendir(std::string path) {
    std::string body;
    put_string(body, path);
    co_return co_await handle_request(fxp_opendir, std::move(body));
}

namespace {

// A READDIR reply's names; nothing at the end of the folder.
std::expected<std::optional<std::vector<Name>>, SftpError> names_of_reply(const Reply& reply) {
    if (reply.type == fxp_status) {
        auto s = expect_status(reply);
        if (!s && s.error().code() == status_eof) return std::optional<std::vector<Name>>();
        if (!s) return std::unexpected(s.error());
        return std::unexpected(SftpError::protocol("a success status where names were expected"));
    }
    if (reply.type != fxp_name) return std::unexpected(SftpError::unexpected_packet());
    WireReader r(reply.body);
    auto count = r.u32();
    if (!count) return std::unexpected(malformed());
    // Each name takes at least twelve bytes of the (bounded) packet, so the
    // vector grows only with what actually arrived.
    std::vector<Name> names;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto filename = r.string();
        auto longname = r.string();
        if (!filename || !longname) return std::unexpected(malformed());
        auto attrs = r.attrs();
        if (!attrs) return std::unexpected(malformed());
        names.push_back(Name{std::string(*filename), *attrs});
    }
    return std::optional<std::vector<Name>>(std::move(names));
}

}  // namespace

asio::awaitable<std::expected<void, SftpError>> Client::read_dir(std::string handle, std::size_t ahead,
                                                                 std::function<bool(std::vector<Name>&)> take,
                                                                 const CancelToken* token) {
    std::string body;
    put_string(body, handle);
    ahead = std::max<std::size_t>(ahead, 1);
    // The server answers a handle's requests in order, each READDIR with the
    // batch after the last; once one says end of folder, the rest say so too
    // and are left unread.
    std::deque<Pending> in_flight;
    bool more = true;
    while (more) {
        if (token && token->is_cancelled()) co_return std::unexpected(SftpError::cancelled());
        while (in_flight.size() < ahead) {
            CO_TRY(auto pending, send_request(m_core, fxp_readdir, body));
            in_flight.push_back(std::move(pending));
        }
        const auto registration = in_flight.front().cancel_with(token);
        CO_TRY(auto reply, co_await in_flight.front().wait());
        in_flight.pop_front();
        CO_TRY(auto names, names_of_reply(reply));
        more = names && take(*names);
    }
    co_return std::expected<void, SftpError>{};
}

void Client::close_handle_detached(const std::string& handle) {
    std::string body;
    put_string(body, handle);
    m_core->send_detached(fxp_close, body);
}

asio::awaitable<std::expected<void, SftpError>> Client::close_handle(std::string handle) {
    std::string body;
    put_string(body, handle);
    co_return co_await status_request(fxp_close, std::move(body));
}

asio::awaitable<std::expected<Reader, SftpError>> Client::open_reader(
    std::string path, std::optional<std::uint64_t> expected_size) {
    std::string body;
    put_string(body, path);
    put_u32(body, open_read);
    put_u32(body, 0);
    CO_TRY(auto handle, co_await handle_request(fxp_open, std::move(body)));
    co_return Reader(shared_from_this(), std::move(handle), expected_size);
}

asio::awaitable<std::expected<Writer, SftpError>> Client::open_writer(std::string path, bool exclusive) {
    std::string body;
    put_string(body, path);
    put_u32(body, open_write | open_creat | (exclusive ? open_excl : open_trunc));
    put_u32(body, 0);
    CO_TRY(auto handle, co_await handle_request(fxp_open, std::move(body)));
    co_return Writer(shared_from_this(), std::move(handle));
}

asio::awaitable<std::expected<void, SftpError>> Client::close() {
    m_core->fail(SftpError::io("session closed"));
    (void)m_core->outbox.try_send(std::string());
    co_return std::expected<void, SftpError>{};
}

// Reader

struct Reader::Request {
    std::uint64_t offset;
    std::uint32_t length;
    Client::Pending pending;
};

Reader::Reader(std::shared_ptr<Client> client, std::string handle, std::optional<std::uint64_t> expected_size)
    : m_client(std::move(client)), m_handle(std::move(handle)), m_expected_size(expected_size) {
}

Reader::Reader(Reader&&) noexcept = default;

Reader::~Reader() {
    if (!m_client || m_closed) return;
    abandon();
    std::string body;
    put_string(body, m_handle);
    m_client->m_core->send_detached(fxp_close, body);
}

void Reader::abandon() {
    m_in_flight.clear();
}

namespace {

std::expected<Client::Pending, SftpError> send_read(const std::shared_ptr<Client::Core>& core,
                                                    std::string_view handle, std::uint64_t offset,
                                                    std::uint32_t length) {
    std::string body;
    put_string(body, handle);
    put_u64(body, offset);
    put_u32(body, length);
    return send_request(core, fxp_read, body);
}

}  // namespace

asio::awaitable<std::expected<std::string, SftpError>> Reader::read(const CancelToken* token) {
    if (m_eof || m_closed) co_return std::string();
    const auto& core = m_client->m_core;
    const std::uint32_t length = m_client->m_read_length;
    while (m_in_flight.size() < std::max<std::size_t>(m_client->m_config.max_reads_in_flight, 1)) {
        // Up to the expected size, then one request at it to see the end.
        std::uint32_t n = length;
        if (m_expected_size) {
            if (m_next_offset > *m_expected_size) break;
            if (m_next_offset < *m_expected_size)
                n = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, *m_expected_size - m_next_offset));
        }
        CO_TRY(auto pending, send_read(core, m_handle, m_next_offset, n));
        m_in_flight.push_back(std::make_unique<Request>(Request{m_next_offset, n, std::move(pending)}));
        m_next_offset += n;
    }
    auto front = std::move(m_in_flight.front());
    m_in_flight.pop_front();
    const auto registration = front->pending.cancel_with(token);
    auto reply = co_await front->pending.wait();
    if (!reply) {
        abandon();
        co_return std::unexpected(reply.error());
    }
    if (reply->type == fxp_status) {
        auto s = expect_status(*reply);
        abandon();
        if (!s && s.error().code() == status_eof) {
            m_eof = true;
            co_return std::string();
        }
        if (!s) co_return std::unexpected(s.error());
        co_return std::unexpected(SftpError::protocol("a success status where data was expected"));
    }
    if (reply->type != fxp_data) {
        abandon();
        co_return std::unexpected(SftpError::unexpected_packet());
    }
    std::string data = std::move(reply->body);
    // An empty answer would have us ask for the same bytes forever.
    if (reply->malformed_data || data.empty() || data.size() > front->length) {
        abandon();
        co_return std::unexpected(SftpError::protocol("a read reply of the wrong length"));
    }
    // The file is longer than it was: back to the full pipeline.
    if (m_expected_size && front->offset >= *m_expected_size) m_expected_size.reset();
    if (data.size() < front->length) {
        const auto got = static_cast<std::uint32_t>(data.size());
        CO_TRY(auto rest, send_read(core, m_handle, front->offset + got, front->length - got));
        m_in_flight.push_front(
            std::make_unique<Request>(Request{front->offset + got, front->length - got, std::move(rest)}));
    }
    co_return data;
}

asio::awaitable<std::expected<void, SftpError>> Reader::close() {
    abandon();
    if (m_closed) co_return std::expected<void, SftpError>{};
    m_closed = true;
    co_return co_await m_client->close_handle(m_handle);
}

void Reader::close_detached() {
    abandon();
    if (m_closed) return;
    m_closed = true;
    std::string body;
    put_string(body, m_handle);
    m_client->m_core->send_detached(fxp_close, body);
}

// Writer

struct Writer::Request {
    Client::Pending pending;
    bool times = false;  // the FSETSTAT, not a write
};

Writer::Writer(std::shared_ptr<Client> client, std::string handle)
    : m_client(std::move(client)), m_handle(std::move(handle)) {
}

Writer::Writer(Writer&&) noexcept = default;

Writer::~Writer() {
    if (!m_client || m_closed) return;
    m_in_flight.clear();
    std::string body;
    put_string(body, m_handle);
    m_client->m_core->send_detached(fxp_close, body);
}

asio::awaitable<std::expected<void, SftpError>> Writer::settle_oldest(const CancelToken* token) {
    auto front = std::move(m_in_flight.front());
    m_in_flight.pop_front();
    const auto registration = front->pending.cancel_with(token);
    auto reply = co_await front->pending.wait();
    std::expected<void, SftpError> result;
    if (!reply)
        result = std::unexpected(reply.error());
    else
        result = expect_status(*reply);
    if (result) co_return result;
    // A refused time stamp leaves the data whole; a lost stream does not.
    if (front->times && !result.error().fatal()) {
        m_times_failed = result.error();
        co_return std::expected<void, SftpError>{};
    }
    if (!m_failed) m_failed = result.error();
    co_return result;
}

asio::awaitable<std::expected<void, SftpError>> Writer::write(std::string_view bytes,
                                                              const CancelToken* token) {
    if (m_failed) co_return std::unexpected(*m_failed);
    if (m_closed) co_return std::unexpected(SftpError::protocol("the file is closed"));
    const auto& core = m_client->m_core;
    const std::size_t limit = std::max<std::size_t>(m_client->m_config.max_writes_in_flight, 1);
    while (!bytes.empty()) {
        const auto n = std::min<std::size_t>(bytes.size(), m_client->m_write_length);
        while (m_in_flight.size() >= limit) CO_TRY_VOID(co_await settle_oldest(token));
        std::string body;
        body.reserve(m_handle.size() + n + 16);
        put_string(body, m_handle);
        put_u64(body, m_offset);
        put_string(body, bytes.substr(0, n));
        CO_TRY(auto pending, send_request(core, fxp_write, body));
        m_in_flight.push_back(std::make_unique<Request>(Request{std::move(pending), false}));
        m_offset += n;
        bytes.remove_prefix(n);
    }
    co_return std::expected<void, SftpError>{};
}

std::expected<void, SftpError> Writer::set_times(std::uint32_t atime, std::uint32_t mtime) {
    if (m_failed) return std::unexpected(*m_failed);
    if (m_closed) return std::unexpected(SftpError::protocol("the file is closed"));
    std::string body;
    put_string(body, m_handle);
    put_u32(body, attr_acmodtime);
    put_u32(body, atime);
    put_u32(body, mtime);
    auto pending = send_request(m_client->m_core, fxp_fsetstat, body);
    if (!pending) return std::unexpected(pending.error());
    m_in_flight.push_back(std::make_unique<Request>(Request{std::move(*pending), true}));
    return {};
}

asio::awaitable<std::expected<void, SftpError>> Writer::close() {
    if (m_closed) co_return std::expected<void, SftpError>{};
    m_closed = true;
    // The server answers one handle's requests in order, so the close goes
    // out now and is still handled after every write sent before it.
    std::string body;
    put_string(body, m_handle);
    auto close_sent = send_request(m_client->m_core, fxp_close, body);
    while (!m_in_flight.empty()) (void)co_await settle_oldest();
    std::expected<void, SftpError> closed;
    if (!close_sent) {
        closed = std::unexpected(close_sent.error());
    } else {
        auto reply = co_await close_sent->wait();
        closed = reply ? expect_status(*reply) : std::unexpected(reply.error());
    }
    if (m_failed) co_return std::unexpected(*m_failed);
    co_return closed;
}

}  // namespace corvane::files::sftp
