#pragma once

// A chat's device scope, its session aliases ("s1", "s2", ...) with the
// commands run per session, and the wrappers through which every read and
// action of the chat passes. Outside the scope a session looks exactly like
// one that does not exist.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/executor.hpp"
#include "agent/scrollback.hpp"
#include "app/approval/api_executor.hpp"

namespace corvane::app::approval {

// Copies share one scope.
class SharedScope {
public:
    // No list: every device; a list (possibly empty): exactly those ids.
    void set(std::optional<std::vector<std::string>> device_ids);
    bool allows(const std::string& device_id) const;

private:
    struct Inner {
        mutable std::mutex mutex;
        std::optional<std::set<std::string>> devices;
    };
    std::shared_ptr<Inner> m_inner = std::make_shared<Inner>();
};

// Copies share one ledger. Aliases, once given, stay for the ledger's life.
class SessionLedger {
public:
    // The session an alias stands for, else the text itself.
    std::string resolve(const std::string& text) const;
    std::optional<std::string> alias_of(const std::string& session_id) const;
    void record_executed(const std::string& session_id);
    // Gives every row its alias (handing out new ones in row order, never one
    // that equals a listed session id) and its command count.
    void annotate(std::vector<agent::SessionMeta>& rows);

private:
    struct Inner {
        std::mutex mutex;
        std::map<std::string, std::string> alias_by_id;
        std::map<std::string, std::string> id_by_alias;
        std::map<std::string, std::uint32_t> executed;
        std::uint32_t next_alias = 0;
    };
    std::shared_ptr<Inner> m_inner = std::make_shared<Inner>();
};

class ScopedScrollbackSource final : public agent::ScrollbackSource {
public:
    ScopedScrollbackSource(std::shared_ptr<const agent::ScrollbackSource> inner, SharedScope scope,
                           SessionLedger ledger)
        : m_inner(std::move(inner)), m_scope(std::move(scope)), m_ledger(std::move(ledger)) {}

    std::optional<agent::ScrollbackSnapshot> snapshot(std::string_view session_id) const override;
    std::vector<agent::SessionMeta> list() const override;

private:
    std::shared_ptr<const agent::ScrollbackSource> m_inner;
    SharedScope m_scope;
    // Mutable through its shared handle: listing hands out aliases.
    mutable SessionLedger m_ledger;
};

// Takes real session ids; the dispatcher resolves aliases first.
class ScopedSessionExecutor final : public agent::SessionExecutor {
public:
    ScopedSessionExecutor(std::shared_ptr<agent::SessionExecutor> inner,
                          std::shared_ptr<const agent::ScrollbackSource> sessions)
        : m_inner(std::move(inner)), m_sessions(std::move(sessions)) {}

    asio::awaitable<std::optional<core::inventory::Vendor>> vendor_for(std::string session_id) override;
    asio::awaitable<std::expected<agent::Capture, agent::AgentError>> run_command(
        std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
        std::chrono::steady_clock::duration quiet) override;
    asio::awaitable<std::optional<std::string>> not_ready(std::string session_id) override;

private:
    bool listed(const std::string& session_id) const;

    std::shared_ptr<agent::SessionExecutor> m_inner;
    std::shared_ptr<const agent::ScrollbackSource> m_sessions;
};

class ScopedApiExecutor final : public ApiExecutor {
public:
    ScopedApiExecutor(std::shared_ptr<ApiExecutor> inner,
                      std::shared_ptr<const agent::ScrollbackSource> sessions)
        : m_inner(std::move(inner)), m_sessions(std::move(sessions)) {}

    asio::awaitable<ApiGateOutcome> gate(std::string session_id, std::string path) override;
    asio::awaitable<std::expected<std::string, agent::AgentError>> run_get(std::string session_id,
                                                                           std::string path) override;

private:
    bool listed(const std::string& session_id) const;

    std::shared_ptr<ApiExecutor> m_inner;
    std::shared_ptr<const agent::ScrollbackSource> m_sessions;
};

}  // namespace corvane::app::approval
