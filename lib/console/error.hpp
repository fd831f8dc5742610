/*
 * Declares a value type that joins a failure kind with an optional port and detail, made by static
 * factories and read back through kind() and message().
 */
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace corvane::console {

enum class ConsoleErrorKind : std::uint8_t { open_failed, invalid_config, io, session_closed, other };

// The serial console's error; its text reaches the interface unchanged.
class ConsoleError {
public:
    static ConsoleError open_failed(std::string port, std::string message);
    static ConsoleError invalid_config(std::string port, std::string message);
    static ConsoleError io(std::string port, std::error_code error);
    static ConsoleError session_closed();
    static ConsoleError other(std::string text);

    ConsoleErrorKind kind() const noexcept { return m_kind; }
    std::string message() const;

private:
    ConsoleErrorKind m_kind = ConsoleErrorKind::other;
    // Stays empty for session_closed and other, whose texts name no port.
    std::string m_port;
    std::string m_detail;
};

}  // namespace corvane::console
