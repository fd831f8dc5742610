/*
 * Carries log lines from the logging threads to one file per UTC day. Producers add lines to a
 * bounded queue under a mutex; a single writer thread takes the whole backlog at once and hands
 * each line to the daily file, which switches files and prunes old ones when a later date comes
 * up. The daily file has no lock, so once started it is left to the writer thread. Stopping closes
 * the queue before joining, so the backlog is written first.
 */
#include "core/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane::core::log::detail {

namespace fs = std::filesystem;

bool LineQueue::try_push(QueuedLine line) {
    {
        std::lock_guard lock(m_mutex);
        // Lines the writer has already taken in a batch no longer count here, so more than
        // m_capacity lines can be in memory at once.
        if (m_closed || m_lines.size() >= m_capacity) return false;
        m_lines.push_back(std::move(line));
    }
    m_ready.notify_one();
    return true;
}

bool LineQueue::pop_all(std::deque<QueuedLine>& out) {
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [&] { return m_closed || !m_lines.empty(); });
    if (m_lines.empty()) return false;
    if (out.empty()) {
        // FileWriter::run passes an emptied batch, so this is its usual path: the lock is held for
        // a constant-time swap, however long the backlog.
        out.swap(m_lines);
    } else {
        std::move(m_lines.begin(), m_lines.end(), std::back_inserter(out));
        m_lines.clear();
    }
    return true;
}

void LineQueue::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_ready.notify_all();
}

std::chrono::year_month_day utc_date(Clock::time_point time) {
    return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(time)};
}

std::string log_file_name(std::chrono::year_month_day date) {
    return fmt::format("corvane.{:04}-{:02}-{:02}.log", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

namespace {

constexpr std::string_view log_prefix = "corvane.";
constexpr std::string_view log_suffix = ".log";

bool is_log_file_name(std::string_view name) {
    // The length test keeps prefix and suffix from sharing the dot: "corvane.log" has 11
    // characters, under the 8 + 4 needed, though it starts and ends as asked.
    return name.size() >= log_prefix.size() + log_suffix.size() && name.starts_with(log_prefix) &&
           name.ends_with(log_suffix);
}

struct Aged {
    std::int64_t born_sec, born_nsec, modified_sec, modified_nsec;
    fs::path path;
    auto key() const { return std::tie(born_sec, born_nsec, modified_sec, modified_nsec, path); }
};

std::optional<Aged> age_of(const fs::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_TYPE, &info) !=
        0)
        return std::nullopt;
    // A symbolic link is not followed, so it fails this test and is neither counted nor deleted,
    // whatever its name.
    if (!S_ISREG(info.stx_mode)) return std::nullopt;
    const statx_timestamp born = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    return Aged{born.tv_sec, born.tv_nsec, info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec, path};
}

int open_append(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

void prune_log_files(const fs::path& dir, std::size_t keep, const fs::path& current) {
    // `current` takes one place: keep = 7 leaves 6 others, so of 9 other files the 3 oldest go;
    // keep = 0 acts as 1 and leaves none.
    const std::size_t keep_others = std::max<std::size_t>(keep, 1) - 1;
    std::vector<Aged> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.filename() == current.filename() || !is_log_file_name(path.filename().native())) continue;
        if (auto aged = age_of(path)) files.push_back(std::move(*aged));
    }
    if (files.size() <= keep_others) return;
    std::sort(files.begin(), files.end(), [](const Aged& a, const Aged& b) { return a.key() < b.key(); });
    for (std::size_t i = 0; i < files.size() - keep_others; ++i) fs::remove(files[i].path, ec);
}

std::optional<DailyFile> DailyFile::open(fs::path dir, std::size_t keep_files, Clock::time_point now) {
    const auto date = utc_date(now);
    const fs::path path = dir / log_file_name(date);
    const int fd = open_append(path);
    if (fd < 0) return std::nullopt;
    prune_log_files(dir, keep_files, path);
    return DailyFile(std::move(dir), keep_files, fd, date);
}

DailyFile::DailyFile(fs::path dir, std::size_t keep, int fd, std::chrono::year_month_day date)
    : m_dir(std::move(dir)), m_keep(keep), m_fd(fd), m_date(date) {
}

DailyFile::DailyFile(DailyFile&& other) noexcept
    : m_dir(std::move(other.m_dir)),
      m_keep(other.m_keep),
      m_fd(std::exchange(other.m_fd, -1)),
      m_date(other.m_date) {
}

DailyFile::~DailyFile() {
    if (m_fd >= 0) ::close(m_fd);
}

fs::path DailyFile::current_path() const {
    return m_dir / log_file_name(m_date);
}

void DailyFile::write(Clock::time_point time, std::string_view line) {
    // Only a later day rolls over, so lines queued a little out of order
    // around midnight do not flip between two files.
    if (const auto date = utc_date(time); date > m_date) {
        const fs::path path = m_dir / log_file_name(date);
        // The old descriptor is given up only once the new file is open. If the open fails, the
        // line goes to the old file and the next line of a later day tries again.
        if (const int fd = open_append(path); fd >= 0) {
            ::close(m_fd);
            m_fd = fd;
            m_date = date;
            prune_log_files(m_dir, m_keep, path);
        }
    }
    while (!line.empty()) {
        const ssize_t n = ::write(m_fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::unique_ptr<FileWriter> FileWriter::start(DailyFile file, std::size_t capacity) {
    std::unique_ptr<FileWriter> writer(new FileWriter(std::move(file), capacity));
    try {
        // The thread keeps a raw pointer, which stays valid because the object lives on the heap
        // and its destructor joins the thread.
        writer->m_thread = std::thread([w = writer.get()] { w->run(); });
    } catch (...) {
        return nullptr;
    }
    return writer;
}

FileWriter::~FileWriter() {
    shutdown();
}

void FileWriter::run() {
    std::deque<QueuedLine> batch;
    while (m_queue.pop_all(batch)) {
        for (const QueuedLine& line : batch) m_file.write(line.time, line.text);
        batch.clear();
    }
}

void FileWriter::shutdown() {
    m_queue.close();
    // A second caller arriving during the join waits here until it is finished, then finds nothing
    // to join. The writer thread itself must not call this.
    std::lock_guard lock(m_join_mutex);
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace corvane::core::log::detail
