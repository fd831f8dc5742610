/*
 * Turns the runtime's error values into short English text for people to read; callers that must
 * tell cases apart use the kind, not the wording.
 */
#include "rt/error.hpp"

#include <fmt/format.h>

namespace corvane::rt {

std::string Elapsed::message() const {
    return "deadline has elapsed";
}

std::string JoinError::message() const {
    switch (m_kind) {
        case Kind::aborted:
            return "task was aborted";
        case Kind::failed:
            try {
                // An exception_ptr can only be read by rethrowing it, so it is thrown and caught
                // right here; rethrowing a null one is undefined, hence the check.
                if (m_exception) std::rethrow_exception(m_exception);
            } catch (const std::exception& e) {
                return fmt::format("task failed: {}", e.what());
            } catch (...) {
            }
            // Reached with no stored exception, or with one not derived from std::exception, such
            // as a thrown int.
            return "task failed";
        case Kind::taken:
            return "task has no result to give";
    }
    return "task failed";
}

std::string ChannelError::message() const {
    switch (m_kind) {
        case ChannelErrorKind::closed:
            return "channel closed";
        case ChannelErrorKind::empty:
            return "channel empty";
        case ChannelErrorKind::full:
            return "channel full";
        case ChannelErrorKind::lagged:
            return fmt::format("receiver lagged behind by {} values", m_skipped);
    }
    return "channel error";
}

}  // namespace corvane::rt
