#pragma once

// The error of one tool call. Its message is what the model reads as the
// call's error result; it never ends a turn.

#include <string>

namespace corvane::agent {

enum class AgentErrorKind {
    session_not_found,
    dispatcher,
    invalid_arguments,
    not_implemented,
};

class AgentError {
public:
    // The id exactly as the model gave it.
    static AgentError session_not_found(std::string id) {
        return {AgentErrorKind::session_not_found, std::move(id)};
    }
    static AgentError dispatcher(std::string what) { return {AgentErrorKind::dispatcher, std::move(what)}; }
    static AgentError invalid_arguments(std::string what) {
        return {AgentErrorKind::invalid_arguments, std::move(what)};
    }
    static AgentError not_implemented(std::string tool) {
        return {AgentErrorKind::not_implemented, std::move(tool)};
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
