/*
 * Keeps open sessions in a map under one mutex and hands out shared ownership of their carriers,
 * so input, resizing and closing run with no lock held. Lookups and listings copy the carrier into
 * a Terminal, which forwards each call to whichever session type the variant holds. Ending a
 * session takes two steps: a removal moves its entry out of the map, then close_removed stops the
 * bridge and closes the carrier. A Terminal still held from an earlier lookup counts as a holder
 * there, and for an SSH or local shell it postpones the close.
 */
#include "app/session/terminal_table.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace corvane::app {

namespace {

template <class Result>
std::expected<void, std::string> reply_of(const Result& result) {
    if (!result) return std::unexpected(result.error().message());
    return {};
}

// The session is taken by value, so the coroutine frame owns a share and the session outlives a
// removal from the table while the send is suspended.
template <class Session>
asio::awaitable<std::expected<void, std::string>> send_to(std::shared_ptr<Session> session,
                                                          std::string bytes) {
    auto sent = co_await session->send_input(std::move(bytes));
    co_return reply_of(sent);
}

template <class Session>
asio::awaitable<std::expected<void, std::string>> resize_of(std::shared_ptr<Session> session,
                                                            std::uint16_t cols, std::uint16_t rows) {
    auto sent = co_await session->resize(cols, rows);
    co_return reply_of(sent);
}

// Closes the carrier when nothing else holds it; otherwise its last holder's
// release ends it.
template <class Session>
asio::awaitable<bool> close_if_sole(std::shared_ptr<Session> session) {
    // The parameter itself accounts for the one, so a caller must move its pointer in. A copy left
    // behind makes the count 2, and the session is not closed here.
    if (session.use_count() != 1) co_return false;
    co_await session->close();
    co_return true;
}

}  // namespace

bool agent_may_see(TerminalKind kind) {
    switch (kind) {
        case TerminalKind::ssh:
        case TerminalKind::console:
            return true;
        case TerminalKind::local_shell:
            return false;
    }
    // Reached only by a value outside the enumerators above; such a kind is refused.
    return false;
}

const core::inventory::Vendor& Terminal::vendor() const {
    // The lambda's return type must be spelled out: with plain deduction it would return a copy,
    // and the reference handed to the caller would dangle.
    return std::visit([](const auto& s) -> const core::inventory::Vendor& { return s->meta().vendor; },
                      m_carrier);
}

std::chrono::system_clock::time_point Terminal::opened_at() const {
    return std::visit([](const auto& s) { return s->meta().opened_at; }, m_carrier);
}

const terminal::Output& Terminal::output() const {
    return std::visit([](const auto& s) -> const terminal::Output& { return s->output(); }, m_carrier);
}

asio::awaitable<std::expected<void, std::string>> Terminal::send_input(std::string bytes) const {
    // Capturing by reference is enough because the visit runs at once and moves the bytes into the
    // coroutine's own parameter. Nothing in the returned awaitable refers to this Terminal, which
    // may be gone before it is awaited.
    return std::visit([&bytes](const auto& s) { return send_to(s, std::move(bytes)); }, m_carrier);
}

asio::awaitable<std::expected<void, std::string>> Terminal::resize(std::uint16_t cols,
                                                                   std::uint16_t rows) const {
    return std::visit([cols, rows](const auto& s) { return resize_of(s, cols, rows); }, m_carrier);
}

void TerminalTable::insert(std::string id, TerminalEntry entry) {
    std::optional<TerminalEntry> replaced;
    {
        std::lock_guard lock(m_mutex);
        // When the id is already present, try_emplace leaves its arguments unmoved, so the entry
        // is still whole for the assignment below.
        auto [it, inserted] = m_entries.try_emplace(std::move(id), std::move(entry));
        if (!inserted) {
            replaced = std::move(it->second);
            it->second = std::move(entry);
        }
    }
    // The displaced entry is declared outside the locked block, so its bridge is aborted and its
    // carrier released after the mutex is free.
    if (replaced) replaced->bridge.abort();
}

template <class Keep>
std::optional<Terminal> TerminalTable::find_kept(const std::string& id, Keep keep) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end() || !keep(it->second.kind())) return std::nullopt;
    // The carrier is copied under the lock; from then on the caller's share is independent of the
    // entry.
    return Terminal(it->second.carrier);
}

std::optional<Terminal> TerminalTable::find(const std::string& id) const {
    return find_kept(id, [](TerminalKind) { return true; });
}

std::optional<Terminal> TerminalTable::find(const std::string& id, TerminalKind kind) const {
    return find_kept(id, [kind](TerminalKind k) { return k == kind; });
}

std::optional<Terminal> TerminalTable::find_for_agent(const std::string& id) const {
    return find_kept(id, agent_may_see);
}

std::optional<std::string> TerminalTable::label_of(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return std::nullopt;
    return it->second.label;
}

std::optional<Reopen> TerminalTable::reopen_of(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return std::nullopt;
    // A copy: for an SSH shell it shares the connection, which stays alive as long as the caller
    // keeps the result.
    return it->second.reopen;
}

std::optional<Carrier> TerminalTable::replace(const std::string& id, Carrier carrier,
                                              rt::Task<void>& bridge) {
    rt::Task<void> old_bridge;
    std::optional<Carrier> old;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(id);
        // Returns before either exchange, which is what leaves the caller's bridge untouched for
        // an unknown id.
        if (it == m_entries.end()) return std::nullopt;
        old = std::exchange(it->second.carrier, std::move(carrier));
        old_bridge = std::exchange(it->second.bridge, std::move(bridge));
    }
    old_bridge.abort();
    return old;
}

template <class Keep>
std::optional<TerminalEntry> TerminalTable::remove_kept(const std::string& id, Keep keep) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end() || !keep(it->second.kind())) return std::nullopt;
    // Moved out before the erase, which would otherwise destroy it. An entry of the wrong kind
    // never gets here and stays in the table.
    auto entry = std::move(it->second);
    m_entries.erase(it);
    return entry;
}

std::optional<TerminalEntry> TerminalTable::remove(const std::string& id) {
    return remove_kept(id, [](TerminalKind) { return true; });
}

std::optional<TerminalEntry> TerminalTable::remove(const std::string& id, TerminalKind kind) {
    return remove_kept(id, [kind](TerminalKind k) { return k == kind; });
}

// Rows come in id order, and each holds a share of its session, so keeping the list around can
// postpone a shell's close.
std::vector<TerminalRow> TerminalTable::list() const {
    std::vector<TerminalRow> rows;
    std::lock_guard lock(m_mutex);
    rows.reserve(m_entries.size());
    for (const auto& [id, entry] : m_entries)
        rows.push_back(TerminalRow{id, entry.label, Terminal(entry.carrier)});
    return rows;
}

bool TerminalTable::has_open_work() const {
    std::lock_guard lock(m_mutex);
    for (const auto& [id, entry] : m_entries) {
        switch (entry.kind()) {
            case TerminalKind::ssh:
                return true;
            case TerminalKind::console:
                // A console whose output has closed does not count, but the loop goes on, since a
                // later entry may still be open work.
                if (!Terminal(entry.carrier).output().is_closed()) return true;
                break;
            case TerminalKind::local_shell:
                break;
        }
    }
    return false;
}

std::string session_not_found_text(const std::string& id) {
    return fmt::format("session {} not found", id);
}

// The id is held by reference and used after suspensions, so the caller must keep the string alive
// until this finishes. The entry lives in the coroutine frame, so an SSH shell's connection in its
// reopen data stays held throughout the close.
asio::awaitable<void> close_removed(TerminalEntry entry, const std::string& id) {
    entry.bridge.abort();
    if (auto* port = std::get_if<std::shared_ptr<corvane::console::Session>>(&entry.carrier)) {
        // Their pending writes fail once the writer has ended.
        co_await (*port)->close();
        co_return;
    }
    if (auto* shell = std::get_if<std::shared_ptr<ssh::session::Session>>(&entry.carrier)) {
        // Empties the entry's pointer, so that the entry does not count as a second holder in
        // close_if_sole.
        auto session = std::exchange(*shell, nullptr);
        auto closing = close_if_sole(std::move(session));
        if (!co_await std::move(closing))
            CORVANE_LOG_WARN(
                "app::session",
                "session still had other holders at disconnect; it is cleaned up when they release it",
                field("kind", "ssh"), field("session_id", id));
        co_return;
    }
    // Only the local shell is left at this point; std::get would throw for any other alternative.
    auto& local = std::get<std::shared_ptr<localpty::Session>>(entry.carrier);
    auto session = std::exchange(local, nullptr);
    auto closing = close_if_sole(std::move(session));
    if (!co_await std::move(closing))
        CORVANE_LOG_WARN(
            "app::session",
            "local session still had other references at disconnect; its destruction will clean it up",
            field("session", id));
}

}  // namespace corvane::app
