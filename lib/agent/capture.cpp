#include "agent/capture.hpp"

#include <fmt/format.h>

namespace corvane::agent {

std::string CaptureQueryError::message() const {
    switch (m_kind) {
        case CaptureQueryErrorKind::NoSuchCapture:
            return fmt::format("no capture is open with id `{}`", m_text);
        case CaptureQueryErrorKind::NoneOpen:
            return "no captures are open";
        case CaptureQueryErrorKind::Filter:
            return fmt::format("filter error: {}", m_text);
        case CaptureQueryErrorKind::AccessDisabled:
            return "the assistant's access to packet captures is disabled on this installation";
        case CaptureQueryErrorKind::Ambiguous:
        case CaptureQueryErrorKind::Other:
            return m_text;
    }
    return m_text;
}

}  // namespace corvane::agent
