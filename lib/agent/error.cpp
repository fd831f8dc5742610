#include "agent/error.hpp"

#include <fmt/format.h>

namespace corvane::agent {

std::string AgentError::message() const {
    switch (m_kind) {
        case AgentErrorKind::SessionNotFound:
            return fmt::format("session not found: {}", m_text);
        case AgentErrorKind::Dispatcher:
            return fmt::format("dispatcher error: {}", m_text);
        case AgentErrorKind::InvalidArguments:
            return fmt::format("invalid tool arguments: {}", m_text);
        case AgentErrorKind::NotImplemented:
            return fmt::format("tool not implemented in this build: {}", m_text);
    }
    return m_text;
}

}  // namespace corvane::agent
