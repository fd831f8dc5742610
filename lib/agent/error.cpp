/*
 * Words a tool call's error by its kind, a fixed prefix before the stored text: session_not_found
 * holding "s1" reads "session not found: s1".
 */
#include "agent/error.hpp"

#include <fmt/format.h>

namespace corvane::agent {

std::string AgentError::message() const {
    switch (m_kind) {
        case AgentErrorKind::session_not_found:
            return fmt::format("session not found: {}", m_text);
        case AgentErrorKind::dispatcher:
            return fmt::format("dispatcher error: {}", m_text);
        case AgentErrorKind::invalid_arguments:
            return fmt::format("invalid tool arguments: {}", m_text);
        case AgentErrorKind::not_implemented:
            return fmt::format("tool not implemented in this build: {}", m_text);
    }
    // Reached only by a value outside the four enumerators; without it, control would run off the
    // end.
    return m_text;
}

}  // namespace corvane::agent
