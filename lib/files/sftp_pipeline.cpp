// The read and write pipelines of one open file (Reader and Writer of
// sftp_client.hpp): several requests in flight, answered in order by the server.

#include "files/sftp_client.hpp"

#include <algorithm>
#include <memory>

#include "core/try.hpp"
#include "files/sftp_requests.hpp"

namespace corvane::files::sftp {

using namespace wire;

// Reader

struct Reader::Request {
    std::uint64_t offset;
    std::uint32_t length;
    Client::Pending pending;
};

// expected_size is a hint, not a limit: read() uses it to plan its requests and drops it once the
// file proves longer.
Reader::Reader(std::shared_ptr<Client> client, std::string handle, std::optional<std::uint64_t> expected_size)
    : m_client(std::move(client)), m_handle(std::move(handle)), m_expected_size(expected_size) {
}

// Defaulted here, where Request is complete. The move leaves m_client null in the source, which
// its destructor takes as nothing to close.
Reader::Reader(Reader&&) noexcept = default;

// A destructor cannot await, so a handle still open is released by a detached close whose reply
// nobody reads.
Reader::~Reader() {
    if (!m_client || m_closed) return;
    abandon();
    std::string body;
    put_string(body, m_handle);
    m_client->m_core->send_detached(fxp_close, body);
}

// Destroying each Pending takes its id out of the request table, so no reply can reach a dropped
// request.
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

// Returns the next bytes in file order, or an empty string at the end or once closed. It first
// tops up the pipeline, then awaits only the oldest request; the later ones stay in flight for the
// next call.
asio::awaitable<std::expected<std::string, SftpError>> Reader::read(const CancelToken* token) {
    if (m_eof || m_closed) co_return std::string();
    const auto& core = m_client->m_core;
    const std::uint32_t length = m_client->m_read_length;
    // A configured limit of 0 counts as 1, since front() below needs a request in the queue.
    while (m_in_flight.size() < std::max<std::size_t>(m_client->m_config.max_reads_in_flight, 1)) {
        // Up to the expected size, then one request at it to see the end.
        std::uint32_t n = length;
        if (m_expected_size) {
            // Past the expected size, the request for the end is already out. With 100000 bytes
            // expected, a length of 32768 and room for five, requests go to 0, 32768, 65536 and
            // 98304 (1696 bytes), then to 100000 for the full 32768; m_next_offset is then 132768
            // and the loop stops.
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
    // Cancelling the token makes wait() return the cancelled error, so the registration has to
    // outlive the wait.
    const auto registration = front->pending.cancel_with(token);
    auto reply = co_await front->pending.wait();
    if (!reply) {
        abandon();
        co_return std::unexpected(reply.error());
    }
    if (reply->type == fxp_status) {
        auto s = expect_status(*reply);
        // The later requests go whatever the status says: at the end of the file they lie past it,
        // and after a failure their bytes would follow a gap.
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
    // A short answer is not yet the end. If 1000 of 32768 bytes come back for offset 0, the other
    // 31768 are asked for at offset 1000, and that request goes to the front, ahead of the one at
    // 32768, to keep the bytes in order.
    if (data.size() < front->length) {
        const auto got = static_cast<std::uint32_t>(data.size());
        CO_TRY(auto rest, send_read(core, m_handle, front->offset + got, front->length - got));
        m_in_flight.push_front(
            std::make_unique<Request>(Request{front->offset + got, front->length - got, std::move(rest)}));
    }
    co_return data;
}

// m_closed is set before the await, so neither a second call nor the destructor sends another
// close.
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

// Waits for the oldest request, so the queue must not be empty. Replies are taken in sending
// order, which leaves the earliest failure in m_failed.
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
        // Kept apart from m_failed, so later writes still go out and close() can still succeed.
        m_times_failed = result.error();
        co_return std::expected<void, SftpError>{};
    }
    if (!m_failed) m_failed = result.error();
    co_return result;
}

// Success means the requests were sent, not that the server accepted them: a refusal shows up in a
// later write() or in close(). Once m_failed is set, further writes return that first error.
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
        // The 16 covers two string lengths of 4 bytes each and the 8-byte offset.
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

// Does not wait for the reply: settle_oldest takes it in its turn, and until then it counts
// towards the limit in write().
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

// Reports the first failed write ahead of the result of the close itself, which is why the results
// of settle_oldest can be ignored below.
asio::awaitable<std::expected<void, SftpError>> Writer::close() {
    if (m_closed) co_return std::expected<void, SftpError>{};
    m_closed = true;
    // The server answers one handle's requests in order, so the close goes
    // out now and is still handled after every write sent before it.
    std::string body;
    put_string(body, m_handle);
    // The deadline is fixed when the Pending is built, so time spent settling the writes counts
    // against it. If this send fails, the writes are settled all the same.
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
