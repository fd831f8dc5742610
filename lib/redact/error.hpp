#pragma once

// The error of the shared conversation redactor.

#include <string>

namespace corvane::redact {

class RedactError {
public:
    enum class Kind {
        // A redaction failed while it held the turn's redactor; the redactor
        // refuses every later call of that turn.
        poisoned,
    };

    static RedactError poisoned() { return RedactError(Kind::poisoned); }

    Kind kind() const noexcept { return m_kind; }
    std::string message() const;

    bool operator==(const RedactError&) const = default;

private:
    explicit RedactError(Kind kind) : m_kind(kind) {}

    Kind m_kind;
};

}  // namespace corvane::redact
