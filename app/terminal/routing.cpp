/*
 * Gives SSH, console and local-shell sessions one TerminalSession face and finds or disconnects
 * them by id. find() wraps the first match in an adapter that shares ownership of the session and
 * forwards calls to it. disconnect() walks the tables in the same order, but closes SSH sessions
 * here and hands the other two kinds to their own modules. An adapter still held therefore affects
 * how an SSH disconnect ends, because that path looks at the session's use count.
 */
#include "app/terminal/routing.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/console/console.hpp"
#include "app/local_shell/local_shell.hpp"
#include "app/ssh/ssh_state.hpp"
#include "core/log.hpp"

namespace corvane::app {

namespace {

// Reduces a session's own error type to its message text, so the three adapters can share one
// return type. Anything a successful result carries is dropped.
template <class Result>
std::expected<void, std::string> terminal_reply(const Result& result) {
    if (!result) return std::unexpected(result.error().message());
    return {};
}

// Copied once, when the adapter is built: a later change to the session's own meta does not show
// in an adapter already handed out.
template <class Meta>
TerminalMeta terminal_meta_of(TerminalKind kind, const Meta& meta) {
    TerminalMeta out;
    out.kind = kind;
    out.vendor = meta.vendor;
    out.opened_at = meta.opened_at;
    return out;
}

// Holds a share of the session for as long as the adapter lives. That share counts in
// close_removed_ssh_session(), so an adapter kept across a disconnect postpones the cleanup.
class SshTerminal final : public TerminalSession {
public:
    explicit SshTerminal(std::shared_ptr<ssh::session::Session> session)
        : m_session(std::move(session)), m_meta(terminal_meta_of(TerminalKind::ssh, m_session->meta())) {}

    const TerminalMeta& meta() const noexcept override { return m_meta; }
    asio::awaitable<std::expected<void, std::string>> send_input(std::string bytes) override {
        // The SSH session takes its input as a shared immutable chunk, where the console and local
        // shell take the string itself.
        auto chunk = std::make_shared<const std::string>(std::move(bytes));
        auto sent = co_await m_session->send_input(std::move(chunk));
        co_return terminal_reply(sent);
    }
    asio::awaitable<std::expected<void, std::string>> resize(std::uint16_t cols,
                                                             std::uint16_t rows) override {
        auto sent = co_await m_session->resize(cols, rows);
        co_return terminal_reply(sent);
    }
    OutputReceiver subscribe() const override { return m_session->subscribe(); }
    std::shared_ptr<core::ScrollbackRing> scrollback() const override { return m_session->scrollback(); }

private:
    // Must stay declared before m_meta: members are initialized in declaration order, and m_meta
    // is built by reading through m_session. The other two adapters depend on the same order.
    std::shared_ptr<ssh::session::Session> m_session;
    TerminalMeta m_meta;
};

class ConsoleTerminal final : public TerminalSession {
public:
    explicit ConsoleTerminal(std::shared_ptr<corvane::console::Session> session)
        : m_session(std::move(session)), m_meta(terminal_meta_of(TerminalKind::console, m_session->meta())) {}

    const TerminalMeta& meta() const noexcept override { return m_meta; }
    asio::awaitable<std::expected<void, std::string>> send_input(std::string bytes) override {
        auto sent = co_await m_session->send_input(std::move(bytes));
        co_return terminal_reply(sent);
    }
    // A serial line has no terminal size.
    asio::awaitable<std::expected<void, std::string>> resize(std::uint16_t, std::uint16_t) override {
        // Success rather than an error, so a caller can resize any terminal without asking for its
        // kind first.
        co_return std::expected<void, std::string>{};
    }
    OutputReceiver subscribe() const override { return m_session->subscribe(); }
    std::shared_ptr<core::ScrollbackRing> scrollback() const override { return m_session->scrollback(); }

private:
    std::shared_ptr<corvane::console::Session> m_session;
    TerminalMeta m_meta;
};

class LocalShellTerminal final : public TerminalSession {
public:
    explicit LocalShellTerminal(std::shared_ptr<localpty::Session> session)
        : m_session(std::move(session)),
          m_meta(terminal_meta_of(TerminalKind::local_shell, m_session->meta())) {}

    const TerminalMeta& meta() const noexcept override { return m_meta; }
    asio::awaitable<std::expected<void, std::string>> send_input(std::string bytes) override {
        auto sent = co_await m_session->send_input(std::move(bytes));
        co_return terminal_reply(sent);
    }
    asio::awaitable<std::expected<void, std::string>> resize(std::uint16_t cols,
                                                             std::uint16_t rows) override {
        auto sent = co_await m_session->resize(cols, rows);
        co_return terminal_reply(sent);
    }
    OutputReceiver subscribe() const override { return m_session->subscribe(); }
    std::shared_ptr<core::ScrollbackRing> scrollback() const override { return m_session->scrollback(); }

private:
    std::shared_ptr<localpty::Session> m_session;
    TerminalMeta m_meta;
};

// The session under `id` in a console or local-shell table, under its lock.
template <class State>
asio::awaitable<decltype(std::declval<State&>().sessions.begin()->second.session)> session_in_table(
    State& state, const std::string& id) {
    // Held until the return value is made, so the entry cannot be erased while its pointer is
    // copied. The caller then uses the session without the table lock.
    auto guard = co_await state.mutex.lock();
    auto it = state.sessions.find(id);
    if (it == state.sessions.end()) co_return nullptr;
    co_return it->second.session;
}

// True only for the moment of the lookup: the lock is released on return, and the session may be
// gone before the caller acts on the answer.
template <class State>
asio::awaitable<bool> table_holds(State& state, const std::string& id) {
    auto guard = co_await state.mutex.lock();
    co_return state.sessions.contains(id);
}

// Expects an entry already taken out of its table, so that lookups by id add no new holders. With
// a use count of 1 the entry is the sole owner and the session is closed here; with 2, say an
// adapter from find() still in use, the close is skipped and only the entry's share is released.
asio::awaitable<void> close_removed_ssh_session(SessionEntry& entry, const std::string& id) {
    // No closed event for a session the user disconnected.
    entry.bridge.abort();
    if (entry.session.use_count() == 1) {
        co_await entry.session->close();
    } else {
        CORVANE_LOG_WARN(
            "app::terminal",
            "session still had other holders at disconnect; it is cleaned up when they release it",
            field("kind", "ssh"), field("session_id", id));
    }
    // Session first, so the entry never holds a session whose connection it has already let go.
    entry.session.reset();
    entry.connection.reset();
}

}  // namespace

std::string session_not_found_text(const std::string& id) {
    return fmt::format("session {} not found", id);
}

// Each call builds a new adapter: two finds of one id return different pointers to the same
// session, so compare ids, not adapters.
asio::awaitable<std::shared_ptr<TerminalSession>> TerminalRouter::find(const std::string& id) const {
    if (m_ssh) {
        if (auto ssh = co_await m_ssh->find_session(id))
            co_return std::make_shared<SshTerminal>(std::move(ssh));
    }
    if (m_consoles) {
        if (auto console = co_await session_in_table(*m_consoles, id))
            co_return std::make_shared<ConsoleTerminal>(std::move(console));
    }
    if (m_shells) {
        if (auto shell = co_await session_in_table(*m_shells, id))
            co_return std::make_shared<LocalShellTerminal>(std::move(shell));
    }
    co_return nullptr;
}

// For SSH, success means the entry was removed, even if other holders delay the cleanup. For the
// other kinds the module's own result is passed on.
asio::awaitable<std::expected<void, std::string>> TerminalRouter::disconnect(const std::string& id) const {
    if (m_ssh) {
        if (auto entry = co_await m_ssh->remove_session(id)) {
            co_await close_removed_ssh_session(*entry, id);
            co_return std::expected<void, std::string>{};
        }
    }
    if (m_consoles) {
        // Asked first so that an id the consoles lack moves on to the local shells instead of
        // ending the search with a console error.
        if (co_await table_holds(*m_consoles, id))
            co_return co_await console::disconnect_console_session(m_consoles, id);
    }
    if (m_shells) {
        if (co_await table_holds(*m_shells, id))
            co_return co_await local_shell::disconnect_local_session(m_shells, id);
    }
    co_return std::unexpected(session_not_found_text(id));
}

}  // namespace corvane::app
