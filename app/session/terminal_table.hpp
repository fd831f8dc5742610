#pragma once

// The one table of open terminal sessions, whatever carries them (an SSH
// shell, a serial console, a local shell): each session's kind, its label,
// its output bridge and what opens it again, by session id. Its lock is a
// plain one, held only for a find, an insertion, a replacement, a removal or
// a listing and never across a suspension, so any thread may read it without
// waiting on another task's work.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/exit_state.hpp"
#include "console/session.hpp"
#include "core/inventory/vendor.hpp"
#include "localpty/session.hpp"
#include "rt/task.hpp"
#include "ssh/connection.hpp"
#include "ssh/shell.hpp"
#include "terminal/output.hpp"

namespace corvane::app {

enum class TerminalKind { ssh, console, local_shell };

// The one place that decides which sessions the agent may read and run
// commands on: SSH shells and serial consoles, never a local shell.
bool agent_may_see(TerminalKind kind);

// The carrier of a session; the order is that of TerminalKind.
using Carrier = std::variant<std::shared_ptr<ssh::session::Session>,
                             std::shared_ptr<corvane::console::Session>, std::shared_ptr<localpty::Session>>;

// A held session of any kind. It stays usable while held, even once the
// table has let it go.
class Terminal {
public:
    explicit Terminal(Carrier carrier) : m_carrier(std::move(carrier)) {}

    TerminalKind kind() const noexcept { return static_cast<TerminalKind>(m_carrier.index()); }
    const core::inventory::Vendor& vendor() const;
    std::chrono::system_clock::time_point opened_at() const;
    const terminal::Output& output() const;
    const Carrier& carrier() const noexcept { return m_carrier; }

    // Errors are the carrier's own message.
    asio::awaitable<std::expected<void, std::string>> send_input(std::string bytes) const;
    // A serial line accepts and ignores it.
    asio::awaitable<std::expected<void, std::string>> resize(std::uint16_t cols, std::uint16_t rows) const;

private:
    Carrier m_carrier;
};

// What opens a session again. An SSH shell keeps its connection here, which
// keeps the whole jump chain alive.
struct SshOrigin {
    std::shared_ptr<ssh::Connection> connection;
};
using Reopen = std::variant<SshOrigin, corvane::console::ConnectParams, localpty::OpenParams>;

struct TerminalEntry {
    Carrier carrier;
    // The label by which the user knows the session, fixed for its life: the
    // inventory device id of an SSH shell, the cable's label of a console, the
    // label a local shell was opened with.
    std::string label;
    // The output bridge to the tab, aborted when the entry goes.
    rt::Task<void> bridge;
    Reopen reopen;

    TerminalKind kind() const noexcept { return static_cast<TerminalKind>(carrier.index()); }
};

struct TerminalRow {
    std::string id;
    std::string label;
    Terminal terminal;
};

// Open SSH shells, and consoles whose port is still there, hold back quitting.
class TerminalTable : public OpenWork {
public:
    static constexpr std::string_view state_name = "TerminalTable";

    // A replaced entry (never expected: ids are random) has its bridge aborted.
    void insert(std::string id, TerminalEntry entry);
    std::optional<Terminal> find(const std::string& id) const;
    // Only a session of `kind`.
    std::optional<Terminal> find(const std::string& id, TerminalKind kind) const;
    // Only a session the agent may see.
    std::optional<Terminal> find_for_agent(const std::string& id) const;
    std::optional<std::string> label_of(const std::string& id) const;
    std::optional<Reopen> reopen_of(const std::string& id) const;
    // Puts a new carrier and bridge in place of the old ones, keeping the id,
    // the label and the reopen parameters; the old bridge is aborted and the
    // old carrier handed back. Nothing when the id is gone (the caller still
    // owns `bridge` then, and aborts it).
    std::optional<Carrier> replace(const std::string& id, Carrier carrier, rt::Task<void>& bridge);
    std::optional<TerminalEntry> remove(const std::string& id);
    std::optional<TerminalEntry> remove(const std::string& id, TerminalKind kind);
    // Every session, by id.
    std::vector<TerminalRow> list() const;

    bool has_open_work() const override;

private:
    // The session `id` when its kind passes `keep`.
    template <class Keep>
    std::optional<Terminal> find_kept(const std::string& id, Keep keep) const;
    template <class Keep>
    std::optional<TerminalEntry> remove_kept(const std::string& id, Keep keep);

    mutable std::mutex m_mutex;
    std::map<std::string, TerminalEntry, std::less<>> m_entries;
};

// "session {id} not found", the answer of every command given an unknown id.
std::string session_not_found_text(const std::string& id);

// Ends a removed session: its bridge first, so the tab gets no closed event
// for a session the user disconnected. A console is closed even while others
// hold it (a paste waiting on a device that does not read would otherwise
// keep the port busy); an SSH or local shell only when nothing else holds it,
// otherwise its last holder's release ends it.
asio::awaitable<void> close_removed(TerminalEntry entry, const std::string& id);

}  // namespace corvane::app
