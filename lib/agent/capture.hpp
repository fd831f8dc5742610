#pragma once

// What the agent may see of the open packet captures: the capture registry
// lists them and answers queries about them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/tools.hpp"

namespace corvane::agent {

struct CaptureMeta {
    std::string capture_id;
    std::string name;
    // First to last packet, as the capture registry writes durations.
    std::string duration;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    // Still being recorded.
    bool live = false;
};

// The query as the capture source takes it: the same variants and fields as
// the model's wire form.
using CaptureQueryKind = CaptureQueryWire;

struct CaptureAnswer {
    std::optional<std::uint64_t> total_matched;
    std::string text;
    bool truncated = false;
};

enum class CaptureQueryErrorKind { no_such_capture, ambiguous, none_open, filter, other, access_disabled };

class CaptureQueryError {
public:
    static CaptureQueryError no_such_capture(std::string id) {
        return {CaptureQueryErrorKind::no_such_capture, std::move(id)};
    }
    static CaptureQueryError ambiguous(std::string message) {
        return {CaptureQueryErrorKind::ambiguous, std::move(message)};
    }
    static CaptureQueryError none_open() { return {CaptureQueryErrorKind::none_open, {}}; }
    static CaptureQueryError filter(std::string error) {
        return {CaptureQueryErrorKind::filter, std::move(error)};
    }
    static CaptureQueryError other(std::string message) {
        return {CaptureQueryErrorKind::other, std::move(message)};
    }
    static CaptureQueryError access_disabled() { return {CaptureQueryErrorKind::access_disabled, {}}; }

    CaptureQueryErrorKind kind() const noexcept { return m_kind; }
    const std::string& text() const noexcept { return m_text; }
    std::string message() const;

private:
    CaptureQueryError(CaptureQueryErrorKind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

    CaptureQueryErrorKind m_kind;
    std::string m_text;
};

// Implemented by the application's capture registry; used from any runtime
// thread.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // In the order the captures were opened; empty while capture access is off.
    virtual std::vector<CaptureMeta> list() const = 0;
    virtual std::expected<CaptureAnswer, CaptureQueryError> query(
        const std::optional<std::string>& capture_id, const CaptureQueryKind& kind) const = 0;
};

// The capture a query is about: the requested id when it is open (exact
// match), else the only open capture; several open and none named is
// Ambiguous, listing them.
std::expected<std::string, CaptureQueryError> resolve_capture_id(const std::optional<std::string>& requested,
                                                                 std::span<const CaptureMeta> open);

}  // namespace corvane::agent
