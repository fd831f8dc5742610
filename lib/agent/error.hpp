#pragma once

// The error of one tool call. Its message is what the model reads as the
// call's error result; it never ends a turn.

#include <string>

namespace corvane::agent {

enum class AgentErrorKind {
    SessionNotFound,
    Dispatcher,
    InvalidArguments,
    NotImplemented,
};

class AgentError {
public:
    // The id exactly as the model gave it.
    static AgentError session_not_found(std::string id) {
        return {AgentErrorKind::SessionNotFound, std::move(id)};
    }
    static AgentError dispatcher(std::string what) { return {AgentErrorKind::Dispatcher, std::move(what)}; }
    static AgentError invalid_arguments(std::string what) {
        return {AgentErrorKind::InvalidArguments, std::move(what)};
    }
    static AgentError not_implemented(std::string tool) {
        return {AgentErrorKind::NotImplemented, std::move(tool)};
    }

    AgentErrorKind kind() const noexcept { return m_kind; }
    const std::string& text() const noexcept { return m_text; }
    std::string message() const;

private:
    AgentError(AgentErrorKind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

    AgentErrorKind m_kind;
    std::string m_text;
};

}  // namespace corvane::agent
