/*
 * Builds serial console errors through named factories and renders them as text on demand. The
 * kind set by the factory decides which stored fields message() uses, so a new kind needs both a
 * factory and a case there.
 */
#include "console/error.hpp"

#include <fmt/format.h>

namespace corvane::console {

ConsoleError ConsoleError::open_failed(std::string port, std::string message) {
    ConsoleError e;
    e.m_kind = ConsoleErrorKind::open_failed;
    e.m_port = std::move(port);
    e.m_detail = std::move(message);
    return e;
}

ConsoleError ConsoleError::invalid_config(std::string port, std::string message) {
    // Borrows open_failed to fill port and detail, then replaces the kind, which must therefore be
    // set last.
    ConsoleError e = open_failed(std::move(port), std::move(message));
    e.m_kind = ConsoleErrorKind::invalid_config;
    return e;
}

ConsoleError ConsoleError::io(std::string port, std::error_code error) {
    // Only the text of the code is kept; its number cannot be recovered from the error later.
    ConsoleError e = open_failed(std::move(port), error.message());
    e.m_kind = ConsoleErrorKind::io;
    return e;
}

ConsoleError ConsoleError::session_closed() {
    ConsoleError e;
    e.m_kind = ConsoleErrorKind::session_closed;
    return e;
}

ConsoleError ConsoleError::other(std::string text) {
    ConsoleError e;
    e.m_kind = ConsoleErrorKind::other;
    e.m_detail = std::move(text);
    return e;
}

std::string ConsoleError::message() const {
    switch (m_kind) {
        case ConsoleErrorKind::open_failed:
            return fmt::format("failed to open serial port {}: {}", m_port, m_detail);
        case ConsoleErrorKind::invalid_config:
            return fmt::format("invalid port configuration for {}: {}", m_port, m_detail);
        case ConsoleErrorKind::io:
            return fmt::format("serial I/O on {}: {}", m_port, m_detail);
        case ConsoleErrorKind::session_closed:
            return "session is closed";
        case ConsoleErrorKind::other:
            // Leaves the switch for the shared fallback below, which also covers a value outside
            // the enum.
            break;
    }
    return fmt::format("console error: {}", m_detail);
}

}  // namespace corvane::console
