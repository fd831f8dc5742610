#pragma once

// Helpers shared by the credential tests: running a coroutine to its end,
// a matcher that prints an error's message, and a hand-moved clock.

#include <atomic>
#include <chrono>
#include <expected>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <future>
#include <type_traits>

#include "rt/runtime.hpp"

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
    std::promise<T> done;
    auto future = done.get_future();
    auto body = [](asio::awaitable<T> inner, std::promise<T> p) -> asio::awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                p.set_value();
            } else {
                p.set_value(co_await std::move(inner));
            }
        } catch (...) {
            p.set_exception(std::current_exception());
        }
    };
    asio::co_spawn(test_runtime().executor(), body(std::move(op), std::move(done)), asio::detached);
    return future.get();
}

MATCHER_P(FailsWith, text, "fails with \"" + std::string(text) + "\"") {
    if (arg.has_value()) {
        *result_listener << "succeeded";
        return false;
    }
    const std::string message = arg.error().message();
    *result_listener << "message: " << message;
    return message == text;
}

MATCHER_P(FailsWithSubstr, text, "fails with a message containing \"" + std::string(text) + "\"") {
    if (arg.has_value()) {
        *result_listener << "succeeded";
        return false;
    }
    const std::string message = arg.error().message();
    *result_listener << "message: " << message;
    return message.find(text) != std::string::npos;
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
