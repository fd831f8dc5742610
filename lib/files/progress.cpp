/*
 * Counts the bytes, files and skips of one transfer and turns them into event records, which
 * append_json writes out as JSON. begin_file, add_bytes and finish_file update the counts and then
 * pass through throttled, which sends a running snapshot or drops it. emit and finish go round
 * that limit but restart its interval. Reports carry running counts rather than increments, so
 * dropping one does not skew the later ones. finish belongs last, as it brings the counts that
 * throttled may have held back.
 */
#include "files/progress.hpp"

#include <cmath>
#include <limits>

namespace corvane::files {

namespace {

constexpr std::size_t kept_warnings = 20;
constexpr auto report_interval = std::chrono::milliseconds(100);

// An absent value becomes null, so its key still appears in the output.
template <typename T>
Json optional_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::string_view to_string(Direction d) {
    return d == Direction::upload ? "upload" : "download";
}

std::string_view to_string(TransferState s) {
    switch (s) {
        case TransferState::queued:
            return "queued";
        case TransferState::running:
            return "running";
        case TransferState::done:
            return "done";
        case TransferState::error:
            return "error";
        case TransferState::cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumerators; with no default in the switch, compilers
    // can warn when a new state is left out.
    return "error";
}

void append_json(Json& out, const TransferEvent& e) {
    out["id"] = e.id;
    out["direction"] = std::string(to_string(e.direction));
    out["state"] = std::string(to_string(e.state));
    out["name"] = e.name;
    out["bytes_done"] = e.bytes_done;
    out["bytes_total"] = optional_json(e.bytes_total);
    out["files_done"] = e.files_done;
    out["files_total"] = optional_json(e.files_total);
    out["rate_bps"] = optional_json(e.rate_bps);
    out["skipped"] = e.skipped;
    out["warnings"] = e.warnings;
    out["error"] = optional_json(e.error);
}

Progress::Progress() : m_started(now()) {
}

// Members are initialised in declared order, m_clock before m_started, so now() already reads the
// given clock here.
Progress::Progress(std::string id, Direction direction, std::string name, EventSender sender, Clock clock)
    : m_id(std::move(id)),
      m_direction(direction),
      m_name(std::move(name)),
      m_sender(std::move(sender)),
      m_clock(std::move(clock)),
      m_started(now()) {
}

std::chrono::steady_clock::time_point Progress::now() const {
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

// Restarts the count of the current file but not m_bytes_moved, so the rate spans the whole job.
void Progress::begin_file(std::string name, std::optional<std::uint64_t> size) {
    m_name = std::move(name);
    m_bytes_done = 0;
    m_bytes_total = size;
    throttled();
}

void Progress::add_bytes(std::uint64_t n) {
    m_bytes_done += n;
    m_bytes_moved += n;
    throttled();
}

void Progress::finish_file() {
    ++m_files_done;
    throttled();
}

// Sends nothing itself; the count and the text go out with the next report.
void Progress::warn(std::string text) {
    ++m_skipped;
    if (m_warnings.size() < kept_warnings) m_warnings.push_back(std::move(text));
}

void Progress::emit(TransferState state) {
    m_last_emit = now();
    send(snapshot(state, std::nullopt));
}

void Progress::finish(TransferState state, std::optional<std::string> error) {
    m_last_emit = now();
    send(snapshot(state, std::move(error)));
}

void Progress::throttled() {
    if (!m_sender) return;
    const auto t = now();
    // After a report at 0 ms, calls at 40 and 90 ms are dropped and one at 100 ms goes out. The
    // first call finds no earlier report and sends at once.
    if (m_last_emit && t - *m_last_emit < report_interval) return;
    m_last_emit = t;
    send(snapshot(TransferState::running, std::nullopt));
}

void Progress::send(TransferEvent event) const {
    // A receiver that is gone drops the report.
    if (m_sender) (void)m_sender->try_send(std::move(event));
}

TransferEvent Progress::snapshot(TransferState state, std::optional<std::string> error) const {
    TransferEvent e;
    e.id = m_id;
    e.direction = m_direction;
    e.state = state;
    e.name = m_name;
    e.bytes_done = m_bytes_done;
    e.bytes_total = m_bytes_total;
    e.files_done = m_files_done;
    e.files_total = files_total;
    e.skipped = m_skipped;
    e.warnings = m_warnings;
    e.error = std::move(error);
    const double t = std::chrono::duration<double>(now() - m_started).count();
    // The rate is an average since construction: 3,000,000 bytes after 1.5 s give 2,000,000. It
    // stays unset before any byte has moved and during the first 50 ms, where the tiny divisor
    // would distort it.
    if (m_bytes_moved != 0 && t > 0.05) {
        const double rate = static_cast<double>(m_bytes_moved) / t;
        // As a double this rounds up to 2^64, one past the largest integer, so a rate equal to it
        // must be capped too: converting it back would be undefined.
        constexpr double top = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
        if (std::isnan(rate) || rate <= 0)
            e.rate_bps = 0;
        else if (rate >= top)
            e.rate_bps = std::numeric_limits<std::uint64_t>::max();
        else
            e.rate_bps = static_cast<std::uint64_t>(rate);
    }
    return e;
}

}  // namespace corvane::files
