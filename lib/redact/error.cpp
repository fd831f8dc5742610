/*
 * Gives the text for a redactor error, a fixed string that carries no input.
 */
#include "redact/error.hpp"

namespace corvane::redact {

std::string RedactError::message() const {
    switch (m_kind) {
        case Kind::poisoned:
            return "conversation redactor mutex poisoned";
    }
    return "conversation redactor mutex poisoned";
}

}  // namespace corvane::redact
