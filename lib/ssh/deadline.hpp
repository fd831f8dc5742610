#pragma once

// The connect deadline, which stands still while the user is being asked
// something (a host key, keyboard-interactive answers, a secret).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "core/scope_exit.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "ssh/error.hpp"

namespace corvane::ssh {

using PauseSender = rt::Watch<bool>::Sender;
using PauseReceiver = rt::Watch<bool>::Receiver;

// Raises the pause flag for as long as it lives. The flag is a plain boolean:
// dropping any guard lowers it.
class [[nodiscard]] InteractionPauseGuard {
public:
    static InteractionPauseGuard enter(const PauseSender& pause) { return InteractionPauseGuard(pause); }
    InteractionPauseGuard(InteractionPauseGuard&& other) noexcept : m_pause(std::move(other.m_pause)) {}
    InteractionPauseGuard& operator=(InteractionPauseGuard&&) = delete;
    ~InteractionPauseGuard() {
        if (m_pause) m_pause->send(false);
    }

private:
    explicit InteractionPauseGuard(const PauseSender& pause) : m_pause(pause) { m_pause->send(true); }
    std::optional<PauseSender> m_pause;
};

// Waits for a duration; tests pass a clock of their own.
using Sleeper = std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)>;

inline asio::awaitable<void> steady_sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

enum class DeadlineEvent { done, flag_changed, flag_closed, timer };

struct DeadlineMessage {
    DeadlineEvent event;
    std::uint64_t generation = 0;
};

}  // namespace detail

// Runs `attempt` (spawned as a task of its own) under `budget`. The clock runs
// only while the flag is lowered, and every change of the flag starts the full
// budget again. On timeout the attempt is aborted and timeout(host, port)
// returned. The attempt's result wins over a flag change, which wins over the
// timer.
template <typename T>
asio::awaitable<std::expected<T, SshError>> deadline_with_interaction_pause(
    asio::awaitable<std::expected<T, SshError>> attempt, PauseReceiver pause,
    std::chrono::steady_clock::duration budget, std::string host, std::uint16_t port, Sleeper sleep) {
    using Result = std::expected<T, SshError>;
    using detail::DeadlineEvent;
    using detail::DeadlineMessage;
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::Mpsc<DeadlineMessage>::unbounded_channel();
    auto result = std::make_shared<std::optional<Result>>();

    auto run_attempt = [](asio::awaitable<Result> a, std::shared_ptr<std::optional<Result>> out,
                          rt::Mpsc<DeadlineMessage>::Sender done) -> asio::awaitable<void> {
        out->emplace(co_await std::move(a));
        (void)done.try_send({DeadlineEvent::done});
    };
    auto watch_flag = [](PauseReceiver flag, rt::Mpsc<DeadlineMessage>::Sender out) -> asio::awaitable<void> {
        for (;;) {
            auto changed = co_await flag.changed();
            if (!changed) {
                (void)out.try_send({DeadlineEvent::flag_closed});
                co_return;
            }
            (void)out.try_send({DeadlineEvent::flag_changed});
        }
    };
    auto run_timer = [](Sleeper s, std::chrono::steady_clock::duration d, std::uint64_t generation,
                        rt::Mpsc<DeadlineMessage>::Sender out) -> asio::awaitable<void> {
        co_await s(d);
        (void)out.try_send({DeadlineEvent::timer, generation});
    };

    PauseReceiver flag = pause;
    bool raised = flag.borrow_and_update();
    auto attempt_task = rt::spawn(ex, run_attempt(std::move(attempt), result, tx));
    auto watcher = rt::spawn(ex, watch_flag(std::move(pause), tx));
    rt::Task<void> timer;
    // However this coroutine ends (a result, the timeout, its caller's
    // cancellation), nothing it started keeps running.
    const core::ScopeExit abort_on_exit([&] {
        attempt_task.abort();
        watcher.abort();
        timer.abort();
    });
    std::uint64_t generation = 0;
    bool closed = false;
    auto start_timer = [&] {
        timer.abort();
        timer = rt::spawn(ex, run_timer(sleep, budget, ++generation, tx));
    };
    auto stop_timer = [&] {
        timer.abort();
        timer = {};
        ++generation;
    };
    if (!raised) start_timer();

    for (;;) {
        auto message = co_await rx.recv();
        if (result->has_value()) {
            co_return std::move(**result);
        }
        if (!message) break;
        switch (message->event) {
            case DeadlineEvent::done:
                break;
            case DeadlineEvent::flag_changed:
                if (closed) break;
                raised = flag.borrow();
                if (raised)
                    stop_timer();
                else
                    start_timer();
                break;
            case DeadlineEvent::flag_closed:
                // Nothing can pause the attempt any more: one plain budget from now,
                // or none while the flag stays raised.
                closed = true;
                raised = flag.borrow();
                if (raised)
                    stop_timer();
                else
                    start_timer();
                break;
            case DeadlineEvent::timer:
                if (message->generation != generation) break;
                if (!closed && flag.borrow()) {
                    raised = true;
                    stop_timer();
                    break;
                }
                co_return std::unexpected(SshError::timeout(host, port));
        }
    }
    co_return std::unexpected(SshError::other("connect attempt ended without a result"));
}

}  // namespace corvane::ssh
