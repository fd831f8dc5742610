#pragma once

// What the hub and the agent's executor use of an open terminal session,
// whether an SSH shell, a serial console or a local shell carries it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "app/session/output_bridge.hpp"
#include "core/inventory/vendor.hpp"
#include "core/scrollback.hpp"

namespace corvane::app {

enum class TerminalKind { ssh, console, local_shell };

struct TerminalMeta {
    TerminalKind kind = TerminalKind::ssh;
    core::inventory::Vendor vendor;
    std::chrono::system_clock::time_point opened_at;
};

class TerminalSession {
public:
    virtual ~TerminalSession() = default;

    virtual const TerminalMeta& meta() const noexcept = 0;
    // Errors are the carrier's own message.
    virtual asio::awaitable<std::expected<void, std::string>> send_input(std::string bytes) = 0;
    // A session without a terminal size (a serial line) accepts and ignores it.
    virtual asio::awaitable<std::expected<void, std::string>> resize(std::uint16_t cols,
                                                                     std::uint16_t rows) = 0;
    virtual OutputReceiver subscribe() const = 0;
    virtual std::shared_ptr<core::ScrollbackRing> scrollback() const = 0;
};

}  // namespace corvane::app
