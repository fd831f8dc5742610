/*
 * Creates the output broadcast and the closed flag and splits their ends: the feed carries the
 * sending ends to the carrier's reader, while subscribers and waiters are served from what stays
 * here.
 */
#include "terminal/output.hpp"

#include <utility>

namespace corvane::terminal {

asio::awaitable<void> Feed::publish(Chunk chunk) const {
    // Reads through the pointer, so it has to run before the move below gives the chunk away.
    scrollback->push(std::string_view(*chunk));
    (void)co_await output.send_paced(std::move(chunk));
}

Output::Output()
    : m_scrollback(std::make_shared<core::ScrollbackRing>(core::ScrollbackRing::session_max_lines,
                                                          core::ScrollbackRing::session_max_bytes)) {
    auto [output_tx, first_rx] = rt::Broadcast<Chunk>::channel(output_capacity);
    auto [closed_tx, closed_rx] = rt::Watch<bool>::channel(false);
    m_output = output_tx;
    m_closed = std::move(closed_rx);
    m_first.emplace(std::move(first_rx));
    m_feed.emplace(Feed{m_scrollback, std::move(output_tx), std::move(closed_tx)});
}

Feed Output::take_feed() {
    Feed feed = std::move(*m_feed);
    m_feed.reset();
    return feed;
}

OutputReceiver Output::subscribe_from_start() const {
    std::lock_guard lock(m_first_mutex);
    if (!m_first) return m_output.subscribe();
    auto first = std::move(*m_first);
    // A moved-from optional still counts as engaged; without the reset the next call would hand
    // out the moved-from receiver.
    m_first.reset();
    return first;
}

asio::awaitable<void> Output::wait_closed() const {
    auto rx = m_closed;
    while (!rx.borrow()) {
        auto changed = co_await rx.changed();
        if (!changed) co_return;
    }
}

}  // namespace corvane::terminal
