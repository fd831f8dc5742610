#pragma once

// What a transfer reports: its state and counts, as records on the session's
// event channel, at most one progress record per 100 ms.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "rt/mpsc.hpp"

namespace corvane::files {

enum class Direction : std::uint8_t { upload, download };
enum class TransferState : std::uint8_t { queued, running, done, error, cancelled };

std::string_view to_string(Direction d);
std::string_view to_string(TransferState s);

struct TransferEvent {
    std::string id;
    Direction direction = Direction::upload;
    TransferState state = TransferState::queued;
    std::string name;
    std::uint64_t bytes_done = 0;
    std::optional<std::uint64_t> bytes_total;
    std::uint64_t files_done = 0;
    std::optional<std::uint64_t> files_total;
    std::optional<std::uint64_t> rate_bps;
    std::uint64_t skipped = 0;
    std::vector<std::string> warnings;
    std::optional<std::string> error;
};

// The event's keys, in declared order, appended to `out`.
void append_json(Json& out, const TransferEvent& event);

using EventSender = rt::Mpsc<TransferEvent>::Sender;
using EventReceiver = rt::Mpsc<TransferEvent>::Receiver;

// The byte and file counts of one job, turned into reports on its session's
// channel. Without a sender it only counts.
class Progress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    Progress();
    Progress(std::string id, Direction direction, std::string name, EventSender sender, Clock clock = {});

    void begin_file(std::string name, std::optional<std::uint64_t> size);
    void add_bytes(std::uint64_t n);
    void finish_file();
    // The first 20 texts are kept; every one is counted.
    void warn(std::string text);
    // Sent whatever the time since the last report.
    void emit(TransferState state);
    void finish(TransferState state, std::optional<std::string> error = std::nullopt);
    TransferEvent snapshot(TransferState state, std::optional<std::string> error) const;

    std::optional<std::uint64_t> files_total;

    const std::string& name() const noexcept { return m_name; }
    std::uint64_t bytes_done() const noexcept { return m_bytes_done; }
    std::optional<std::uint64_t> bytes_total() const noexcept { return m_bytes_total; }
    std::uint64_t bytes_moved() const noexcept { return m_bytes_moved; }
    std::uint64_t files_done() const noexcept { return m_files_done; }
    std::uint64_t skipped() const noexcept { return m_skipped; }
    const std::vector<std::string>& warnings() const noexcept { return m_warnings; }

private:
    std::chrono::steady_clock::time_point now() const;
    void throttled();
    void send(TransferEvent event) const;

    std::string m_id;
    Direction m_direction = Direction::upload;
    std::string m_name;
    std::optional<EventSender> m_sender;
    Clock m_clock;
    std::chrono::steady_clock::time_point m_started;
    std::optional<std::chrono::steady_clock::time_point> m_last_emit;
    std::uint64_t m_bytes_done = 0;
    std::optional<std::uint64_t> m_bytes_total;
    std::uint64_t m_bytes_moved = 0;
    std::uint64_t m_files_done = 0;
    std::uint64_t m_skipped = 0;
    std::vector<std::string> m_warnings;
};

}  // namespace corvane::files
