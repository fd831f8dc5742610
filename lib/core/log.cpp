/*
 * Writes log lines to a stderr console and, when asked, to a file, with UTC times and one line per
 * message. emit() and plain spdlog calls, which arrive through a forwarding sink on the default
 * logger, meet in Subscriber::dispatch, where each layer decides for itself. The text filter from
 * the environment governs only the console, while the file takes every target from its own level
 * up. init() builds the shared state and publishes it once through an atomic pointer; until then
 * emit() drops its lines and enabled() says no. shutdown() ends the file layer only, and init()
 * also registers it to run at process exit.
 */
#include "core/log.hpp"

#include "core/folders.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "core/log_file.hpp"
#include "core/utf8.hpp"

namespace corvane::core::log {

namespace {

namespace fs = std::filesystem;
using spdlog::details::log_msg;

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace:
            return spdlog::level::trace;
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
    }
    // Reached only by a value outside the enum, which is then logged as an error rather than lost.
    return spdlog::level::err;
}

// Plain spdlog calls may use critical (shown as error) or off (never shown).
std::optional<Level> from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return Level::trace;
        case spdlog::level::debug:
            return Level::debug;
        case spdlog::level::info:
            return Level::info;
        case spdlog::level::warn:
            return Level::warn;
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::error;
        // Covers off as well; the empty result makes ForwardSink drop the message.
        default:
            return std::nullopt;
    }
}

// Four-letter names carry a leading space, so each label is five characters wide and the text
// after it lines up.
std::string_view label(Level level) {
    switch (level) {
        case Level::trace:
            return "TRACE";
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return " INFO";
        case Level::warn:
            return " WARN";
        case Level::error:
            return "ERROR";
    }
    return "ERROR";
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A filter level word: none when the word is not one; an empty level for "off".
std::optional<std::optional<Level>> parse_filter_level(std::string_view word) {
    const std::string lower = ascii_lower(word);
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn") return Level::warn;
    if (lower == "error") return Level::error;
    // Has to be the inner optional type: std::nullopt here would empty the outer optional, and
    // "off" would be refused as an unknown word.
    if (lower == "off") return std::optional<Level>{};
    return std::nullopt;
}

// Matches whole path segments: "net" covers "net" and "net::tcp" but not "network", because what
// follows the prefix must be empty or start with "::".
bool covers(std::string_view directive_target, std::string_view target) {
    if (!target.starts_with(directive_target)) return false;
    const std::string_view rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

void append(spdlog::memory_buf_t& out, std::string_view text) {
    out.append(text.data(), text.data() + text.size());
}

// Appends a message as one line: a control character, or a Unicode line or
// paragraph separator, is written as an escape. Field values are quoted and
// escaped already; this holds the line for text that reached the log another
// way (a plain spdlog call, a value formatted by its own formatter).
void append_one_line(spdlog::memory_buf_t& out, std::string_view text) {
    // Start of the text not yet copied. Unescaped runs are copied in one piece: for "a", newline,
    // "b", the newline at index 1 flushes "a", writes the escape and moves this to 2, and the last
    // flush copies "b".
    std::size_t kept = 0;
    const auto flush = [&](std::size_t end) { append(out, text.substr(kept, end - kept)); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::string_view escape;
        char hex[8];
        std::size_t skip = 1;
        if (c == '\n') {
            escape = "\\n";
        } else if (c == '\r') {
            escape = "\\r";
        } else if (c == '\t') {
            escape = "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // The view points into hex, which lives for this pass of the loop only; append()
            // copies it before the pass ends. The escape takes four characters, such as \x1b.
            escape =
                std::string_view(hex, static_cast<std::size_t>(fmt::format_to(hex, "\\x{:02x}", c) - hex));
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            escape = "\\u{85}";  // NEL
            skip = 2;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            escape = static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u{2028}" : "\\u{2029}";
            skip = 3;
        } else {
            // Other bytes stay in the pending run, including other UTF-8 characters and a
            // separator sequence cut short at the end of the text.
            continue;
        }
        flush(i);
        append(out, escape);
        // The loop's own ++i accounts for one byte, so only the rest of a two or three byte
        // separator is skipped here.
        i += skip - 1;
        kept = i + 1;
    }
    flush(text.size());
}

// Appends one formatted line and gives the byte range of its level label (the
// part the console colours).
std::pair<std::size_t, std::size_t> format_line(const log_msg& msg, Level level, bool show_target,
                                                spdlog::memory_buf_t& out) {
    // Rounding down instead of towards zero keeps the microseconds from 0 to 999999 even for a
    // time before 1970, so the six-digit field holds.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(msg.time);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(msg.time - seconds).count();
    const std::time_t time = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", utc.tm_year + 1900,
                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
    // Offsets count from the start of the buffer, not of this line. In an empty buffer, with a
    // four-digit year, the time and its space take 28 characters, so the label spans 28 to 33.
    const std::size_t label_begin = out.size();
    append(out, label(level));
    const std::size_t label_end = out.size();
    out.push_back(' ');
    if (show_target) {
        append(out, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
        append(out, ": ");
    }
    append_one_line(out, std::string_view(msg.payload.data(), msg.payload.size()));
    out.push_back('\n');
    return {label_begin, label_end};
}

// Keeps no state, so a clone is simply a new one. The console sink reads the colour range from the
// message after formatting, which is why format() must set it; spdlog declares those fields
// mutable, so a const message allows it.
class ConsoleFormatter final : public spdlog::formatter {
public:
    void format(const log_msg& msg, spdlog::memory_buf_t& dest) override {
        const auto [begin, end] = format_line(msg, from_spdlog(msg.level).value_or(Level::error), true, dest);
        msg.color_range_start = begin;
        msg.color_range_end = end;
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<ConsoleFormatter>(); }
};

// The installed set-up; created once and never freed, so that logging from
// other threads or late destructors never touches a dead object.
struct Subscriber {
    Filter console_filter;
    std::shared_ptr<spdlog::sinks::sink> console;
    std::unique_ptr<detail::FileWriter> file;
    // This and show_target apply to the file layer only; console lines carry the target
    // regardless.
    Level file_level = Level::info;
    bool show_target = false;
    std::optional<Level> threshold;  // the most verbose level any layer takes

    // Says whether at least one layer would take the line. The threshold check comes first so that
    // most refused lines cost one comparison and no walk through the directives.
    bool enabled(Level level, std::string_view target) const {
        if (!threshold || level < *threshold) return false;
        return (file && level >= file_level) || console_filter.enabled(level, target);
    }

    // Checks each layer again, since enabled() does not tell which one agreed and neither caller
    // asks it first. The file line is formatted here and handed over as its own string, because
    // the message only views buffers that belong to the caller.
    void dispatch(const log_msg& msg, Level level) {
        if (console_filter.enabled(level, std::string_view(msg.logger_name.data(), msg.logger_name.size())))
            console->log(msg);
        if (file && level >= file_level) {
            spdlog::memory_buf_t line;
            format_line(msg, level, show_target, line);
            file->push({msg.time, std::string(line.data(), line.size())});
        }
    }
};

// Null until init() stores it with release order; readers load with acquire order, so whoever sees
// the pointer also sees the finished fields behind it.
std::atomic<Subscriber*> g_subscriber{nullptr};

// A function-local static is built on first use, so init() can be called even while other globals
// are still being constructed.
std::mutex& init_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Routes plain spdlog calls through the installed layers.
class ForwardSink final : public spdlog::sinks::sink {
public:
    void log(const log_msg& msg) override {
        Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
        const auto level = from_spdlog(msg.level);
        // The logger's name serves as the target, so a directive for "corvane" governs plain calls
        // made through the default logger.
        if (subscriber && level) subscriber->dispatch(msg, *level);
    }
    // The layers do their own formatting and writing, so flush and format requests made through
    // spdlog stop here.
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// Null when the folders cannot be made or the file cannot be opened; init() then carries on with
// the console alone.
std::unique_ptr<detail::FileWriter> start_file_layer(const FileLogging& config) {
    if (!create_private_folders(config.dir)) return nullptr;
    auto file = detail::DailyFile::open(config.dir, config.keep_files, detail::Clock::now());
    if (!file) return nullptr;
    return detail::FileWriter::start(std::move(*file), file_queue_capacity);
}

void shutdown_at_exit() {
    shutdown();
}

}  // namespace

// Falls back to info for an unknown word, and for "off" too, which only filters understand.
Level parse_level(std::string_view text) {
    const std::string word = ascii_lower(trim_unicode_space(text));
    if (word == "trace") return Level::trace;
    if (word == "debug") return Level::debug;
    if (word == "warn") return Level::warn;
    if (word == "error") return Level::error;
    return Level::info;
}

// Reads items such as "warn,net=debug": a bare level sets the default, and target=level adds a
// directive. Empty items are skipped, but one bad item refuses the whole text, as does text with
// no items at all. When an item is repeated, the last one wins.
std::optional<Filter> Filter::parse(std::string_view text) {
    if (utf8_valid_up_to(text) != text.size()) return std::nullopt;
    Filter filter;
    bool any = false;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = trim_unicode_space(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty()) continue;

        const std::size_t equals = item.find('=');
        // Splits at the first '=', so "a=b=info" is refused because "b=info" is not a level.
        const auto level = parse_filter_level(
            equals == std::string_view::npos ? item : trim_unicode_space(item.substr(equals + 1)));
        if (!level) return std::nullopt;
        any = true;
        if (equals == std::string_view::npos) {
            filter.m_default = *level;
            continue;
        }
        const std::string_view target = trim_unicode_space(item.substr(0, equals));
        if (target.empty()) return std::nullopt;
        auto same = std::find_if(filter.m_directives.begin(), filter.m_directives.end(),
                                 [&](const Directive& d) { return d.target == target; });
        // Replacing keeps targets unique, so two directives of equal length can never both cover
        // one target in enabled().
        if (same != filter.m_directives.end())
            same->level = *level;
        else
            filter.m_directives.push_back({std::string(target), *level});
    }
    if (!any) return std::nullopt;
    return filter;
}

// The longest covering directive decides alone. With "info,net=off,net::tcp=debug", net::tcp::x
// passes from debug up, net::udp passes nothing, and other targets pass from info up.
bool Filter::enabled(Level level, std::string_view target) const noexcept {
    const Directive* best = nullptr;
    for (const Directive& d : m_directives)
        if (covers(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
    // A directive set to off has an empty level and must not fall back to the default, so the
    // choice depends on best, not on whether its level is set.
    const std::optional<Level> threshold = best ? best->level : m_default;
    return threshold && level >= *threshold;
}

// A lower bound for the quick check: no level below it can pass for any target. Empty when the
// default and all directives are off.
std::optional<Level> Filter::most_verbose() const noexcept {
    std::optional<Level> result = m_default;
    for (const Directive& d : m_directives)
        if (d.level && (!result || *d.level < *result)) result = d.level;
    return result;
}

void init(std::optional<FileLogging> file) noexcept {
    try {
        std::lock_guard lock(init_mutex());
        // A later call changes nothing, even with other file settings. An exception before the
        // store below leaves the pointer null, so a later call can try again.
        if (g_subscriber.load(std::memory_order_acquire)) return;

        auto subscriber = std::make_unique<Subscriber>();
        const char* filter_text = std::getenv(filter_variable);
        subscriber->console_filter = filter_text ? Filter::parse(filter_text).value_or(Filter()) : Filter();

        const char* no_color = std::getenv("NO_COLOR");
        const bool colour = !(no_color && *no_color);
        // The always mode skips spdlog's terminal check, so redirected output is coloured too
        // unless NO_COLOR is set to a non-empty value.
        auto console = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
            colour ? spdlog::color_mode::always : spdlog::color_mode::never);
        console->set_formatter(std::make_unique<ConsoleFormatter>());
        subscriber->console = std::move(console);

        subscriber->threshold = subscriber->console_filter.most_verbose();
        if (file) {
            subscriber->file = start_file_layer(*file);
            subscriber->file_level = file->level;
            subscriber->show_target = file->show_target;
            // Only a file layer that really started may lower the threshold: with the console at
            // warn and the file at debug it becomes debug.
            if (subscriber->file && (!subscriber->threshold || file->level < *subscriber->threshold))
                subscriber->threshold = file->level;
        }

        // Both values are copied out first, because release() leaves the unique_ptr empty. It also
        // means a later exception cannot free the published object.
        const bool has_file = subscriber->file != nullptr;
        const std::optional<Level> threshold = subscriber->threshold;
        g_subscriber.store(subscriber.release(), std::memory_order_release);
        if (has_file) std::atexit(shutdown_at_exit);

        auto logger = std::make_shared<spdlog::logger>("corvane", std::make_shared<ForwardSink>());
        // spdlog drops lines below the logger's level before they reach the sink, and its own
        // default of info would hide debug and trace from the layers.
        logger->set_level(threshold ? to_spdlog(*threshold) : spdlog::level::off);
        spdlog::set_default_logger(std::move(logger));
    } catch (...) {
        // Logging is best effort: whatever was installed stays, nothing is reported.
    }
}

// Does nothing before init() or without a file layer. The subscriber stays installed, so later
// lines still reach the console.
void shutdown() noexcept {
    Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
    if (subscriber && subscriber->file) subscriber->file->shutdown();
}

bool enabled(Level level, std::string_view target) noexcept {
    const Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
    return subscriber && subscriber->enabled(level, target);
}

// Builds the payload without asking enabled(), so the formatting is paid for even when no layer
// takes the line. A message "opened" with a field n that formats as 3 becomes "opened n=3".
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
    Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
    if (!subscriber) return;
    try {
        spdlog::memory_buf_t payload;
        append(payload, message);
        for (const Field& f : fields) fmt::format_to(std::back_inserter(payload), " {}={}", f.name, f.value);
        // Holds views of target and payload, so both must outlive the dispatch call.
        const log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                          spdlog::string_view_t(payload.data(), payload.size()));
        subscriber->dispatch(msg, level);
    } catch (...) {
        // A line that cannot be built (out of memory) is lost.
    }
}

}  // namespace corvane::core::log
