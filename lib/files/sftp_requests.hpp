#pragma once

// The client's request table, shared by its own requests and by the read and
// write pipelines of open files: numbered requests, each matched to its reply
// by id, and the session's one failure that ends them all.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "files/sftp_wire.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/timeout.hpp"

namespace corvane::files::sftp {

using wire::Reply;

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

    // The sender of `id`'s reply, out of the table; none once it was taken.
    // It is dropped or used after the lock is released.
    std::optional<rt::Oneshot<Reply>::Sender> take(std::uint32_t id) {
        std::lock_guard lock(mutex);
        auto it = pending.find(id);
        if (it == pending.end()) return std::nullopt;
        std::optional<rt::Oneshot<Reply>::Sender> tx(std::move(it->second));
        pending.erase(it);
        return tx;
    }

    void forget(std::uint32_t id) { (void)take(id); }

    // Ends the wait for `id` as cancelled; its late reply is dropped.
    void abort(std::uint32_t id) {
        if (auto tx = take(id)) (void)tx->send(Reply{wire::cancelled_marker, {}});
    }

    // A request whose reply nobody waits for.
    void send_detached(std::uint8_t type, std::string_view body) {
        std::uint32_t id = 0;
        {
            std::lock_guard lock(mutex);
            if (dead) return;
            id = next_id++;
        }
        (void)outbox.try_send(wire::frame(type, id, body));
    }

    // Hands one incoming packet to the request waiting for it.
    void dispatch(std::uint8_t type, std::string_view payload);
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
        if ((*r)->type == wire::cancelled_marker) co_return std::unexpected(SftpError::cancelled());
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

// Sends one request and returns the wait for its reply.
std::expected<Client::Pending, SftpError> send_request(const std::shared_ptr<Client::Core>& core,
                                                       std::uint8_t type, std::string_view body);

}  // namespace corvane::files::sftp
