#pragma once

// Runs one coroutine to its end from a plain test body. The coroutine runs
// on the given executor (a test's own rt::Runtime or io_context running on
// other threads); the test thread waits for it. Exceptions are rethrown.

#include <future>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace corvane::testing {

template <class T>
T block_on(const asio::any_io_executor& executor, asio::awaitable<T> op) {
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
    asio::co_spawn(executor, body(std::move(op), std::move(done)), asio::detached);
    return future.get();
}

}  // namespace corvane::testing
