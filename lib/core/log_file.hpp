#pragma once

// The file layer's parts: the bounded line queue, the daily file with its
// pruning, and the writer thread that joins them. Used by core/log.cpp; kept
// apart so that each part can be tested without the process-wide set-up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::core::log::detail {

using Clock = std::chrono::system_clock;

struct QueuedLine {
    Clock::time_point time;
    std::string text;
};

// Multi-producer, single-consumer, bounded; producers never wait for room.
class LineQueue {
public:
    explicit LineQueue(std::size_t capacity) : m_capacity(capacity) {}

    // False (the line is dropped) when the queue is full or closed.
    bool try_push(QueuedLine line);
    // Waits until a line is queued or the queue is closed, then moves every
    // queued line to the end of `out`. False once the queue is closed and empty.
    bool pop_all(std::deque<QueuedLine>& out);
    // Refuses further lines; lines already queued can still be popped.
    void close();

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<QueuedLine> m_lines;
    std::size_t m_capacity;
    bool m_closed = false;
};

std::chrono::year_month_day utc_date(Clock::time_point time);
// "corvane.YYYY-MM-DD.log"
std::string log_file_name(std::chrono::year_month_day date);

// Deletes the oldest log files of `dir` (names "corvane.*.log") other than
// `current`, so that with `current` at most max(keep, 1) remain. Oldest means
// earliest creation time, or modification time where the file system records
// none; ties go to the earlier modification time, then the smaller name.
void prune_log_files(const std::filesystem::path& dir, std::size_t keep,
                     const std::filesystem::path& current);

// Appends lines to the file of their UTC day, moving to a new file (and
// pruning) when a line of a later day arrives.
class DailyFile {
public:
    // Opens or creates the file of `now`'s day and prunes; nothing when the file
    // cannot be opened.
    static std::optional<DailyFile> open(std::filesystem::path dir, std::size_t keep_files,
                                         Clock::time_point now);

    DailyFile(DailyFile&& other) noexcept;
    DailyFile& operator=(DailyFile&&) = delete;
    ~DailyFile();

    // Write errors are ignored: a log line has nowhere else to go.
    void write(Clock::time_point time, std::string_view line);
    std::filesystem::path current_path() const;

private:
    DailyFile(std::filesystem::path dir, std::size_t keep, int fd, std::chrono::year_month_day date);

    std::filesystem::path m_dir;
    std::size_t m_keep;
    int m_fd;
    std::chrono::year_month_day m_date;
};

// One thread writing queued lines to a DailyFile.
class FileWriter {
public:
    // Nothing when the thread cannot be started.
    static std::unique_ptr<FileWriter> start(DailyFile file, std::size_t capacity);

    ~FileWriter();

    // Never waits; false when the line was dropped.
    bool push(QueuedLine line) { return m_queue.try_push(std::move(line)); }
    // Writes what is queued, then joins the thread. Idempotent.
    void shutdown();

private:
    FileWriter(DailyFile file, std::size_t capacity) : m_file(std::move(file)), m_queue(capacity) {}
    void run();

    DailyFile m_file;
    LineQueue m_queue;
    std::mutex m_join_mutex;
    std::thread m_thread;
};

}  // namespace corvane::core::log::detail
