#include "app/session/output_bridge.hpp"

#include <deque>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "rt/oneshot.hpp"

namespace corvane::app {

namespace {

using asio::experimental::awaitable_operators::operator||;

struct Bridge {
    AppHandle app;
    OutputReceiver output;
    rt::Watch<bool>::Receiver closed;
    std::string session_id;
    std::string output_event;
    std::string closed_event;

    // Events the sink has not taken yet, oldest first.
    std::deque<rt::Oneshot<bool>::Receiver> in_flight;

    // Returns once the sink holds fewer than output_events_in_flight untaken
    // events, so a slow interface holds the bridge (and through its paced
    // receiver the session's reader).
    asio::awaitable<void> emit_output(std::string bytes) {
        auto [taken_tx, taken_rx] = rt::Oneshot<bool>::channel();
        app.emit_output(output_event, session_id, std::move(bytes),
                        [tx = std::move(taken_tx)]() mutable { (void)tx.send(true); });
        in_flight.push_back(std::move(taken_rx));
        while (in_flight.size() >= output_events_in_flight) {
            (void)co_await in_flight.front().recv();
            in_flight.pop_front();
        }
    }

    void emit_closed(std::string_view reason) {
        Json payload = Json::object();
        payload["session_id"] = session_id;
        payload["reason"] = reason;
        app.emit(closed_event, payload);
    }

    static void note_lag(std::uint64_t skipped) {
        CORVANE_LOG_WARN(
            "app::session",
            "frontend lagged on pty output; bytes dropped from the live stream (still in scrollback)",
            field("skipped", skipped));
    }

    // Adds every chunk that is ready, up to the event limit; false once the
    // broadcast has ended.
    bool gather(std::string& pending) {
        while (pending.size() < max_output_event_bytes) {
            auto next = output.try_recv();
            if (next) {
                pending += **next;
                continue;
            }
            if (next.error().kind() == rt::ChannelErrorKind::lagged) {
                note_lag(next.error().skipped());
                continue;
            }
            return next.error().kind() != rt::ChannelErrorKind::closed;
        }
        return true;
    }

    // What is buffered goes out, then the close; no new output is waited for.
    asio::awaitable<void> close_after_drain() {
        std::string pending;
        for (;;) {
            auto next = output.try_recv();
            if (!next) break;
            pending += **next;
            if (pending.size() >= max_output_event_bytes) {
                std::string full = std::exchange(pending, std::string());
                co_await emit_output(std::move(full));
            }
        }
        if (!pending.empty()) co_await emit_output(std::move(pending));
        emit_closed("remote closed the channel");
    }

    asio::awaitable<void> run() {
        if (closed.borrow_and_update()) {
            co_await close_after_drain();
            co_return;
        }
        for (;;) {
            std::string pending;
            const bool open = gather(pending);
            if (!pending.empty()) {
                co_await emit_output(std::move(pending));
                continue;
            }
            if (!open) {
                emit_closed("session torn down");
                co_return;
            }
            // Output is always looked at first; the close only when none waits.
            auto woke = co_await (output.recv() || closed.changed());
            if (woke.index() == 0) {
                auto& chunk = std::get<0>(woke);
                if (chunk) {
                    pending = **chunk;
                    const bool still_open = gather(pending);
                    co_await emit_output(std::move(pending));
                    if (!still_open) {
                        emit_closed("session torn down");
                        co_return;
                    }
                } else if (chunk.error().kind() == rt::ChannelErrorKind::lagged) {
                    note_lag(chunk.error().skipped());
                } else {
                    emit_closed("session torn down");
                    co_return;
                }
                continue;
            }
            // The flag turned, or the session object is gone.
            co_await close_after_drain();
            co_return;
        }
    }
};

}  // namespace

rt::Task<void> spawn_output_bridge(const asio::any_io_executor& executor, AppHandle app,
                                   OutputReceiver output, rt::Watch<bool>::Receiver closed,
                                   std::string session_id) {
    // From here on the session's reader waits for the bridge rather than
    // running ahead of it.
    output.pace(output_pace_chunks);
    auto bridge = std::make_shared<Bridge>(Bridge{std::move(app),
                                                  std::move(output),
                                                  std::move(closed),
                                                  session_id,
                                                  "pty:" + session_id + ":output",
                                                  "pty:" + session_id + ":closed",
                                                  {}});
    return rt::spawn(executor, [bridge]() -> asio::awaitable<void> { co_await bridge->run(); });
}

}  // namespace corvane::app
