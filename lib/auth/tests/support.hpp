#pragma once

// What only the credential tests need: one runtime for the whole test process,
// running a coroutine to its end on it, and a hand-moved clock.

#include <atomic>
#include <chrono>
#include <utility>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>

#include "rt/runtime.hpp"
#include "testing/block_on.hpp"

namespace corvane::auth::testing {

// The test process's runtime: objects bound to it (agent sockets) outlive any
// one call.
inline rt::Runtime& test_runtime() {
    static rt::Runtime runtime(2, 2);
    return runtime;
}

// Joins the runtime's threads before main returns: OpenSSL frees its
// per-thread state only while it is still set up, and its own clean-up runs
// at exit ahead of any static destructor registered before it.
class RuntimeEnvironment : public ::testing::Environment {
public:
    void TearDown() override { test_runtime().shutdown(); }
};
inline ::testing::Environment* const runtime_environment =
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// Runs one coroutine to its end on the test runtime.
template <class T>
T block_on(asio::awaitable<T> op) {
    return corvane::testing::block_on(test_runtime().executor(), std::move(op));
}

// A monotonic clock that only moves when a test moves it.
struct ManualClock {
    static inline std::atomic<std::chrono::steady_clock::rep> ticks{0};
    static std::chrono::steady_clock::time_point now() {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
    }
    static void set(std::chrono::steady_clock::duration d) { ticks.store(d.count()); }
};

}  // namespace corvane::auth::testing
