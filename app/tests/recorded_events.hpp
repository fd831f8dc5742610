#pragma once

// Events a command emitted, kept for the test to look at.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ipc/dispatch.hpp"

namespace corvane::app::test_support {

struct Recorded final : EventSink {
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, Json>> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
};

}  // namespace corvane::app::test_support
