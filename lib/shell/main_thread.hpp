#pragma once

// GTK and WebKit objects are touched only on the main loop's thread. `post` queues
// work there; `invoke` runs it there and waits for its result, running it inline
// when the caller already is the main thread (waiting on itself would deadlock).

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace corvane::shell {

// Records the calling thread as the main loop's thread; called once by the
// application before its loop runs.
void mark_main_thread();
bool is_main_thread();

// Queues `fn` on the default main context; safe from any thread.
void post(std::move_only_function<void()> fn);

template <class F>
auto invoke(F fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (is_main_thread()) return fn();
    std::promise<R> done;
    auto result = done.get_future();
    post([&done, &fn] {
        if constexpr (std::is_void_v<R>) {
            fn();
            done.set_value();
        } else {
            done.set_value(fn());
        }
    });
    return result.get();
}

}  // namespace corvane::shell
