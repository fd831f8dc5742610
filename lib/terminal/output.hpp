#pragma once

// The output side every terminal carrier shares (an SSH shell, a serial
// console, a local shell): the scrollback ring, the output broadcast its
// reader publishes on, the receiver that holds the output from the first
// byte, and the closed flag. A carrier composes one and hands out `output()`.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/scrollback.hpp"
#include "rt/broadcast.hpp"
#include "rt/watch.hpp"
#include "terminal/chunk.hpp"

namespace corvane::terminal {

inline constexpr std::size_t output_capacity = 256;

// The reader's half: what it publishes and the flag it turns.
struct Feed {
    std::shared_ptr<core::ScrollbackRing> scrollback;
    rt::Broadcast<Chunk>::Sender output;
    rt::Watch<bool>::Sender closed;

    // Into the scrollback first, then on the broadcast. A paced receiver that
    // is behind holds the reader here, and so the carrier's own flow control
    // (the SSH window, the pty, the serial port): nothing is dropped.
    asio::awaitable<void> publish(Chunk chunk) const;
};

class Output {
public:
    Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // For the carrier's reader, once, before it starts.
    Feed take_feed();

    const std::shared_ptr<core::ScrollbackRing>& scrollback() const noexcept { return m_scrollback; }
    // Output from now on; what came before is in the scrollback.
    OutputReceiver subscribe() const { return m_output.subscribe(); }
    // The first call gets everything published since the carrier opened (a
    // shell's first prompt comes before anyone could subscribe); later calls
    // are plain subscriptions. For the tab's output bridge.
    OutputReceiver subscribe_from_start() const;
    // Turns true when the carrier has ended by itself; each carrier says when.
    rt::Watch<bool>::Receiver closed() const { return m_closed; }
    bool is_closed() const { return m_closed.borrow(); }
    // Returns once the flag is true or its sender is gone.
    asio::awaitable<void> wait_closed() const;

private:
    std::shared_ptr<core::ScrollbackRing> m_scrollback;
    rt::Broadcast<Chunk>::Sender m_output;
    rt::Watch<bool>::Receiver m_closed;
    std::optional<Feed> m_feed;
    mutable std::mutex m_first_mutex;
    mutable std::optional<OutputReceiver> m_first;
};

}  // namespace corvane::terminal
