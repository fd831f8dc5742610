/*
 * Words the failures of capture queries and settles which open capture a query is about.
 */
#include "agent/capture.hpp"

#include <fmt/format.h>

namespace corvane::agent {

// What `m_text` holds depends on the kind: the requested id, the filter's error, or for the last
// two kinds a finished message.
std::string CaptureQueryError::message() const {
    switch (m_kind) {
        case CaptureQueryErrorKind::no_such_capture:
            return fmt::format("no capture is open with id `{}`", m_text);
        case CaptureQueryErrorKind::none_open:
            return "no captures are open";
        case CaptureQueryErrorKind::filter:
            return fmt::format("filter error: {}", m_text);
        case CaptureQueryErrorKind::access_disabled:
            return "the assistant's access to packet captures is disabled on this installation";
        case CaptureQueryErrorKind::ambiguous:
        case CaptureQueryErrorKind::other:
            return m_text;
    }
    return m_text;
}

// A requested id never falls back to the only open capture: asking for `c9` while just `c1` is
// open yields no_such_capture.
std::expected<std::string, CaptureQueryError> resolve_capture_id(const std::optional<std::string>& requested,
                                                                 std::span<const CaptureMeta> open) {
    if (requested) {
        for (const auto& capture : open)
            if (capture.capture_id == *requested) return capture.capture_id;
        return std::unexpected(CaptureQueryError::no_such_capture(*requested));
    }
    if (open.size() == 1) return open.front().capture_id;
    if (open.empty()) return std::unexpected(CaptureQueryError::none_open());
    // Two or more are open here. Captures `c1` named wan and `c2` named lan end the message with
    // "c1 (wan), c2 (lan)", so the model can pick an id and ask again.
    std::string message = "several captures are open — name one with capture_id: ";
    for (std::size_t i = 0; i < open.size(); ++i) {
        if (i > 0) message += ", ";
        message += fmt::format("{} ({})", open[i].capture_id, open[i].name);
    }
    return std::unexpected(CaptureQueryError::ambiguous(std::move(message)));
}

}  // namespace corvane::agent
