#pragma once

// Whether a backend can work on this machine, as the interface shows it.

#include <mutex>
#include <string>

#include "core/json.hpp"

namespace corvane::auth {

struct BackendAvailability {
    enum class Status { ready, needs_install, unsupported };

    Status status = Status::ready;
    std::string hint;  // NeedsInstall only

    static BackendAvailability ready() { return {}; }
    static BackendAvailability needs_install(std::string hint) {
        return {Status::needs_install, std::move(hint)};
    }

    bool is_ready() const noexcept { return status == Status::ready; }
    bool operator==(const BackendAvailability&) const = default;
};

// {"status":"ready"}, {"status":"needs_install","hint":"…"} or {"status":"unsupported"}.
void to_json(Json& out, const BackendAvailability& availability);

// A backend's availability, read and replaced from any thread: a backend that
// probes again after a failure records what it found here.
class AvailabilitySlot {
public:
    explicit AvailabilitySlot(BackendAvailability initial) : m_value(std::move(initial)) {}

    BackendAvailability get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(BackendAvailability value) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }

private:
    mutable std::mutex m_mutex;
    BackendAvailability m_value;
};

}  // namespace corvane::auth
