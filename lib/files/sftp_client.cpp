/*
 * Runs the SFTP protocol over one byte stream. send_request numbers a request, files a one-shot
 * sender under that number and queues the framed packet; write_loop sends what is queued,
 * read_loop cuts the incoming bytes into packets, and dispatch hands a reply to the sender filed
 * under its number. The public calls encode a body, wait on the Pending and decode the reply. They
 * meet in the shared Core, whose recorded failure refuses new requests. Client::start comes first
 * and settles the version, the extensions and the transfer lengths.
 */
#include "files/sftp_client.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "core/try.hpp"
#include "files/sftp_requests.hpp"
#include "rt/task.hpp"

namespace corvane::files::sftp {

using namespace wire;

// Called by read_loop with one whole packet, its type byte already split off. The payload is a
// view into the reader's buffer, which is reused afterwards, so what goes into a Reply is copied.
void Client::Core::dispatch(std::uint8_t type, std::string_view payload) {
    if (type == fxp_version) {
        std::optional<rt::Oneshot<Reply>::Sender> tx;
        {
            std::lock_guard lock(mutex);
            // Swapping empties the slot, so a second VERSION finds no sender and is ignored. The
            // send happens after the lock is released.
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
    auto tx = take(id);
    // A reply to a request that timed out or was abandoned.
    if (!tx) return;
    payload.remove_prefix(4);
    if (type == fxp_data) {
        WireReader r(payload);
        auto data = r.string();
        // Only this request is affected: the packet's own length was accepted, so the stream is
        // still in step. The third field marks the reply.
        if (!data) {
            (void)tx->send(Reply{type, {}, true});
            return;
        }
        // The waiter gets the file bytes alone: after the id, a payload of 00 00 00 02 68 69
        // becomes "hi".
        payload = *data;
    }
    (void)tx->send(Reply{type, std::string(payload)});
}

std::expected<Client::Pending, SftpError> send_request(const std::shared_ptr<Client::Core>& core,
                                                       std::uint8_t type, std::string_view body) {
    auto [tx, rx] = rt::Oneshot<Reply>::channel();
    std::uint32_t id = 0;
    {
        std::lock_guard lock(core->mutex);
        if (core->dead) return std::unexpected(*core->dead);
        id = core->next_id++;
        // The sender is filed before the packet is queued; the other way round, a fast reply could
        // reach dispatch first, find no entry and be dropped.
        core->pending.emplace(id, std::move(tx));
    }
    Client::Pending pending(core, id, std::move(rx));
    if (!core->outbox.try_send(frame(type, id, body))) core->fail(SftpError::io("session closed"));
    return pending;
}

namespace {

// Packets are parsed where they were read. A read that has the start of a
// packet asks for its remainder only, so the buffer usually ends on a packet
// boundary and is reused from its front without moving bytes.
asio::awaitable<void> read_loop(std::weak_ptr<Client::Core> weak, std::shared_ptr<ByteStream> stream,
                                std::uint32_t max_inbound) {
    std::size_t capacity = stream_read_size;
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    // Unparsed bytes lie in [begin, end), and begin <= end <= capacity holds at each read.
    std::size_t begin = 0;
    std::size_t end = 0;
    for (;;) {
        std::size_t want = stream_read_size;
        // Asks for the rest of the packet whose length is known: with 30 bytes held of a packet of
        // length 100, 4 + 100 - 30 = 74. The parse loop below leaves only an incomplete packet of
        // an accepted length, so this is neither zero nor more than max_inbound allows.
        if (end - begin >= 4) want = 4 + std::size_t(get_u32(buffer.get() + begin)) - (end - begin);
        if (capacity - end < want) {
            // First the unparsed bytes move to the front; only if the room is still too small does
            // the buffer grow. From here begin is 0, which the memcpy below relies on.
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
        // Only a weak reference is held during the read, so a waiting reader does not keep the
        // core alive. A core that is gone ends the loop.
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
            // A length of 0 has no type byte, and len - 1 below would wrap. Checking the upper
            // bound before waiting for the body keeps a false length from growing the buffer.
            if (len == 0 || len > max_inbound) {
                // The stream cannot be followed any further.
                core->fail(SftpError::io(fmt::format(
                    "the server sent a packet of {} bytes, over the limit of {}", len, max_inbound)));
                co_return;
            }
            if (end - begin - 4 < len) break;
            const auto type = static_cast<std::uint8_t>(buffer[begin + 4]);
            // The length counts the type byte but not itself: for len 9 the payload is the 8 bytes
            // from begin + 5, and the next packet starts at begin + 13.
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
        // Packets already queued are joined into one write. The size is tested before each append,
        // so a batch can pass writer_batch_bytes, but by less than its last packet.
        while (batch.size() < writer_batch_bytes) {
            auto more = outbox.try_recv();
            if (!more) break;
            if (more->empty()) {
                // Noted rather than acted on, because the packets gathered before it must still be
                // written.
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
    // Neither loop is waited for. The empty packet queues behind earlier ones, so a CLOSE queued
    // just before still goes out ahead of the end of input.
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
    // Must be in place before INIT goes out, since dispatch drops a VERSION that finds no sender.
    core->version_tx.emplace(std::move(vtx));
    std::string init;
    // INIT carries no request id, so it is framed by hand: length 5 is one type byte and the
    // four-byte version.
    put_u32(init, 5);
    init += static_cast<char>(fxp_init);
    put_u32(init, 3);
    (void)core->outbox.try_send(std::move(init));
    // From here on the client's destructor ends the stream on every failure.
    std::shared_ptr<Client> client(new Client(core, config));

    auto op = vrx.recv();
    auto got = co_await rt::timeout(config.request_timeout, std::move(op));
    // The outer result is empty on a timeout; the inner one is empty when the sender went away
    // unanswered, and then the core holds the reason.
    if (!got) co_return std::unexpected(SftpError::timeout());
    if (!*got) co_return std::unexpected(core->dead_error());
    WireReader r((*got)->body);
    auto version = r.u32();
    if (!version) co_return std::unexpected(malformed());
    if (*version < 3)
        co_return std::unexpected(SftpError::protocol(fmt::format("unsupported SFTP version {}", *version)));
    // The rest of VERSION is name and data pairs. Unknown names are skipped, but half a pair fails
    // the start.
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
        // Zero means the server set no limit; min with it would cut the packet to nothing.
        if (limits.max_packet) packet = std::min(packet, limits.max_packet);
        max_read = limits.max_read;
        max_write = limits.max_write;
    }
    // Also catches a configured size that is too small. It must precede the subtractions, which
    // are unsigned and would wrap on a packet smaller than the overhead.
    if (packet < smallest_packet)
        co_return std::unexpected(SftpError::limit_exceeded(
            fmt::format("the server's packet limit of {} bytes is below {}", packet, smallest_packet)));
    std::uint64_t read_length = packet - read_overhead;
    std::uint64_t write_length = packet - write_overhead;
    // With packet 262144, max_read 100000 and max_write 0, reads ask for 100000 bytes and writes
    // carry up to 262144 - write_overhead.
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
    // Only the first entry's name is read; the rest of the reply is left unparsed.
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
    // An empty attribute set: no mode is requested, so the server picks it.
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
    // Refused here without a round trip, as a status error, so it does not count as fatal and the
    // session goes on.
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

// Leaves the handle open on every return, so the caller has to close it.
asio::awaitable<std::expected<void, SftpError>> Client::read_dir(std::string handle, std::size_t ahead,
                                                                 std::function<bool(std::vector<Name>&)> take,
                                                                 const CancelToken* token) {
    std::string body;
    put_string(body, handle);
    // With 0 no request would be sent and front() would be called on an empty deque.
    ahead = std::max<std::size_t>(ahead, 1);
    // The server answers a handle's requests in order, each READDIR with the
    // batch after the last; once one says end of folder, the rest say so too
    // and are left unread.
    std::deque<Pending> in_flight;
    bool more = true;
    while (more) {
        if (token && token->is_cancelled()) co_return std::unexpected(SftpError::cancelled());
        // Tops the window up: with ahead 3 the first pass sends three requests, each later pass
        // one to replace the reply just taken.
        while (in_flight.size() < ahead) {
            CO_TRY(auto pending, send_request(m_core, fxp_readdir, body));
            in_flight.push_back(std::move(pending));
        }
        const auto registration = in_flight.front().cancel_with(token);
        CO_TRY(auto reply, co_await in_flight.front().wait());
        in_flight.pop_front();
        CO_TRY(auto names, names_of_reply(reply));
        // Ends on an empty result, for which take is not called, or when take returns false.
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
    // The reader holds a share of the client, so the client's destructor cannot end the stream
    // while a reader lives. shared_from_this works because start puts each client in a shared_ptr.
    co_return Reader(shared_from_this(), std::move(handle), expected_size);
}

asio::awaitable<std::expected<Writer, SftpError>> Client::open_writer(std::string path, bool exclusive) {
    std::string body;
    put_string(body, path);
    // Exclusive gives 0x02 | 0x08 | 0x20 = 0x2a; otherwise 0x02 | 0x08 | 0x10 = 0x1a, which
    // empties an existing file.
    put_u32(body, open_write | open_creat | (exclusive ? open_excl : open_trunc));
    put_u32(body, 0);
    CO_TRY(auto handle, co_await handle_request(fxp_open, std::move(body)));
    co_return Writer(shared_from_this(), std::move(handle));
}

asio::awaitable<std::expected<void, SftpError>> Client::close() {
    // The same two steps as the destructor, which repeats them later. Returns without waiting for
    // the stream to end, and always with success.
    m_core->fail(SftpError::io("session closed"));
    (void)m_core->outbox.try_send(std::string());
    co_return std::expected<void, SftpError>{};
}

}  // namespace corvane::files::sftp
