#include "app/session/session_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corvane::app {

namespace {

constexpr std::string_view pem_begin = "-----BEGIN ";
constexpr std::string_view pem_end = "-----END ";

// Where the text that may be written ends: after the last line feed, but
// before an unfinished PEM block that a later chunk may close.
std::size_t writable_end(std::string_view held) {
    const auto last_lf = held.rfind('\n');
    if (last_lf == std::string_view::npos) return 0;
    std::size_t end = last_lf + 1;
    const auto begin = held.substr(0, end).rfind(pem_begin);
    if (begin != std::string_view::npos &&
        held.substr(begin, end - begin).find(pem_end) == std::string_view::npos &&
        held.size() - begin < LogFormatter::max_held_bytes) {
        const auto line_start = held.substr(0, begin).rfind('\n');
        end = line_start == std::string_view::npos ? 0 : line_start + 1;
    }
    return end;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when - seconds).count();
    std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
    if (nanos != 0) {
        std::string fraction = fmt::format("{:09d}", nanos);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += '.' + fraction;
    }
    return text + 'Z';
}

LogFormatter::LogFormatter(bool timestamped, Clock clock)
    : m_timestamped(timestamped), m_clock(std::move(clock)), m_filter(redact::RedactionFilter::standard()) {
}

std::string LogFormatter::format_lines(std::string_view redacted) {
    if (!m_timestamped) return std::string(redacted);
    std::string out;
    std::size_t start = 0;
    while (start < redacted.size()) {
        const auto lf = redacted.find('\n', start);
        const auto end = lf == std::string_view::npos ? redacted.size() : lf + 1;
        out += '[';
        out += rfc3339_utc(m_clock());
        out += "] ";
        out.append(redacted, start, end - start);
        start = end;
    }
    return out;
}

std::string LogFormatter::push(std::string_view chunk) {
    m_held += chunk;
    const std::size_t end = writable_end(m_held);
    if (end == 0) return {};
    std::string ready = core::utf8_lossy(std::string_view(m_held).substr(0, end));
    m_held.erase(0, end);
    return format_lines(redact_in_context(ready));
}

std::string LogFormatter::redact_in_context(const std::string& ready) {
    // The lines already written go in front, so a table's rows are read under
    // the header that came seconds before them, as the scrollback reads them.
    std::string out;
    if (!m_context.empty()) {
        const std::string before = m_filter.redact(m_context);
        std::string joined = m_context + ready;
        std::string both = m_filter.redact(joined);
        if (both.starts_with(before)) out = both.substr(before.size());
        std::fill(joined.begin(), joined.end(), '\0');
    }
    // The new lines changed how the old ones read: the lines on their own.
    if (out.empty()) out = m_filter.redact(ready);
    m_context += ready;
    if (m_context.size() > context_bytes) {
        std::size_t cut = m_context.size() - context_bytes;
        const auto lf = m_context.find('\n', cut);
        cut = lf == std::string::npos ? m_context.size() : lf + 1;
        std::fill(m_context.begin(), m_context.begin() + static_cast<std::ptrdiff_t>(cut), '\0');
        m_context.erase(0, cut);
    }
    return out;
}

std::string LogFormatter::finish() {
    if (m_held.empty()) return {};
    std::string rest = redact_in_context(core::utf8_lossy(m_held));
    m_held.clear();
    // Anything before the last line feed (a held PEM block) gets its prefixes;
    // the unfinished line itself goes out as it is.
    const auto last_lf = rest.rfind('\n');
    std::string out =
        last_lf == std::string::npos ? std::string() : format_lines(rest.substr(0, last_lf + 1));
    std::string tail = last_lf == std::string::npos ? rest : rest.substr(last_lf + 1);
    if (!tail.empty()) {
        out += tail;
        if (m_timestamped) out += '\n';
    }
    return out;
}

std::string LogFormatter::dropped_notice(std::uint64_t missed) {
    return fmt::format("\n[corvane-log: dropped {} message(s) \u2014 logger fell behind]\n", missed);
}

std::string LogFormatter::write_error_notice(std::string_view error) {
    return fmt::format("\n[corvane-log: write error: {} \u2014 logging stopped]\n", error);
}

std::expected<core::UniqueFd, std::string> open_log_file(const std::filesystem::path& path) {
    // Non-blocking open, so a named pipe with no reader cannot hang the call.
    core::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) {
        const int err = errno;
        if (err == ELOOP)
            return std::unexpected(std::string("cannot open log file: the path is a symbolic link"));
        // A named pipe without a reader.
        if (err == ENXIO) return std::unexpected(std::string("cannot open log file: not a regular file"));
        return std::unexpected("cannot open log file: " + std::generic_category().message(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(std::string("cannot open log file: not a regular file"));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::generic_category().message(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace corvane::app
