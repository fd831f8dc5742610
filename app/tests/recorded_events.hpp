#pragma once

// Events a command emitted, kept for the test to look at.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ipc/dispatch.hpp"

namespace corvane::app::test_support {

struct Recorded final : EventSink {
    using Events = std::vector<std::pair<std::string, Json>>;

    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
    }
    Events snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    // What came since the last take.
    Events take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    // The events whose names start with `prefix`.
    Events named(std::string_view prefix) {
        std::lock_guard lock(mutex);
        Events out;
        for (const auto& e : events)
            if (e.first.starts_with(prefix)) out.push_back(e);
        return out;
    }
    // The payload of the first event called `name`.
    std::optional<Json> find(std::string_view name) {
        std::lock_guard lock(mutex);
        for (const auto& [n, p] : events)
            if (n == name) return p;
        return std::nullopt;
    }

    std::mutex mutex;
    Events events;
};

}  // namespace corvane::app::test_support
