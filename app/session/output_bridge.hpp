#pragma once

// The one path from a terminal session's live output to its tab: each output
// chunk becomes a "pty:{id}:output" event (base64 without padding), and a
// session that ends by itself gets one "pty:{id}:closed" as its last event.

#include <memory>
#include <string>

#include "app/ipc/dispatch.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "terminal/output.hpp"

namespace corvane::app {

// What every carrier publishes (terminal/output.hpp).
using OutputChunk = terminal::Chunk;
using terminal::OutputReceiver;

// Chunks that are already waiting when the bridge gets to them go out as one
// event, up to this size: an interface that falls behind gets fewer, larger
// events. As large as the page's largest emulator write: every event is a
// message through the web engine, and fewer of them cost the page less.
inline constexpr std::size_t max_output_event_bytes = 1024 * 1024;

// Nothing is dropped on the way to the tab. A session's reader waits while its
// bridge has `output_pace_chunks` chunks unread (the session then stops reading,
// and the SSH window, the pty or the serial port holds the rest); the bridge
// waits while the sink holds `output_events_in_flight` events it has not taken.
// The page takes an event once its bytes have gone to its emulator, so this
// many (of up to max_output_event_bytes each) are enough to keep a full write
// waiting while the emulator parses one.
// Sinks deliver in order, so the closed event still follows the last output.
inline constexpr std::size_t output_pace_chunks = 64;
inline constexpr std::size_t output_events_in_flight = 4;

rt::Task<void> spawn_output_bridge(const asio::any_io_executor& executor, AppHandle app,
                                   OutputReceiver output, rt::Watch<bool>::Receiver closed,
                                   std::string session_id);

}  // namespace corvane::app
