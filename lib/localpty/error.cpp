/*
 * Turns an error's kind and stored strings into one line of text, naming the program only when
 * opening the terminal or spawning the shell failed.
 */
#include "localpty/error.hpp"

#include <fmt/format.h>

namespace corvane::localpty {

std::string LocalPtyError::message() const {
    switch (m_kind) {
        case LocalPtyErrorKind::open_pty:
            return fmt::format("failed to open a pseudo-terminal for {}: {}", m_program, m_detail);
        case LocalPtyErrorKind::spawn:
            return fmt::format("failed to spawn shell {}: {}", m_program, m_detail);
        case LocalPtyErrorKind::io:
            return fmt::format("local pty I/O: {}", m_detail);
        // Leaves the switch for the fixed text below, which needs neither stored string.
        case LocalPtyErrorKind::closed:
            break;
    }
    return "session is closed";
}

}  // namespace corvane::localpty
