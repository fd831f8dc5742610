#pragma once

// Process-wide logging, over spdlog.
//
// Set-up: `init` once, as the first step of start-up. It installs
//  - a console layer on standard error, filtered by the environment variable
//    CORVANE_LOG (syntax below), coloured unless NO_COLOR is set to a
//    non-empty value;
//  - when a FileLogging is given, a file layer writing "corvane.YYYY-MM-DD.log"
//    (UTC date) in `dir`, filtered only by its own level, written by one
//    background thread behind a queue of 128,000 lines that drops lines when
//    full and never makes the caller wait. At most `keep_files` such files are
//    kept (0 counts as 1): the oldest by creation time (modification time where
//    the file system records no creation time) are deleted at set-up and at
//    every daily rollover. Log files are created with mode 0600 (they name
//    hosts and users).
// Every failure of the set-up degrades silently (no file layer, or "info" as
// the console filter). A second `init` changes nothing.
//
// The queue is flushed at exit: `shutdown()` writes what is queued and joins
// the writer thread, and `init` registers it with std::atexit, so a normal
// return from main or std::exit loses no line. _exit, quick_exit and crashes
// do lose the queued lines. After shutdown, file lines are dropped; the console
// keeps working.
//
// CORVANE_LOG syntax:
//     directive[,directive...]
//     directive = LEVEL | TARGET=LEVEL
//     LEVEL     = trace | debug | info | warn | error | off   (any letter case)
// A bare LEVEL applies to every target no other directive names (default:
// info). TARGET=LEVEL applies to that target and to those below it ("ssh"
// covers "ssh" and "ssh::auth"); the longest matching target wins, and a later
// directive replaces an earlier one for the same target. Spaces around items
// and empty items are ignored. Unset, empty, or any item that does not parse:
// the whole variable is ignored and the filter is "info".
// Example: CORVANE_LOG="warn,ssh=debug,core::inventory=trace".
//
// Line layout (console and file; the file omits the target unless
// `show_target`, and never has colours):
//     2024-05-01T12:00:00.123456Z  INFO ssh: connection established host="r1" port=22
//
// Logging events: a target, a fixed message text and named fields.
//     CORVANE_LOG_INFO("ssh", "connection established", field("host", host), field("port", port));
// The target and message must be string literals, so that no runtime text can
// become the message; variable data goes into fields. Field arguments are not
// evaluated when the event is filtered out. Text values are quoted and escaped
// (no line breaks reach the log); numbers, booleans and other fmt-formattable
// values are shown as fmt prints them. A SecretString is refused at compile
// time. Every line is written as one line: a control character or a Unicode
// line separator that still reaches it is escaped. Plain spdlog calls
// (spdlog::info(...), from libraries we do not own) reach the same layers with
// the target "corvane"; our own code logs through the macros, with the target
// named after its folder ("files::sftp", "app::chat"), as ./dev lint checks.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/secret_string.hpp"
#include "core/utf8.hpp"

namespace corvane::core::log {

// From most to least verbose; a layer at a level records that level and every
// less verbose one.
enum class Level : std::uint8_t { trace, debug, info, warn, error };

// Trims Unicode white space, lower-cases ASCII letters; "trace", "debug",
// "warn" and "error" map to their level and everything else to info.
Level parse_level(std::string_view text);

struct FileLogging {
    Level level = Level::info;
    std::filesystem::path dir;
    std::size_t keep_files = 7;
    bool show_target = false;
};

inline constexpr const char* filter_variable = "CORVANE_LOG";
inline constexpr std::size_t file_queue_capacity = 128000;

void init(std::optional<FileLogging> file) noexcept;

// Writes every queued file line and stops the writer thread. Safe to call more
// than once and from any thread.
void shutdown() noexcept;

// The console filter: CORVANE_LOG's directives.
class Filter {
public:
    // Everything at `level` and above, for every target.
    explicit Filter(Level level = Level::info) : m_default(level) {}

    // Nothing when the text does not parse or holds no directive.
    static std::optional<Filter> parse(std::string_view text);

    bool enabled(Level level, std::string_view target) const noexcept;
    // The most verbose level any target can reach; none when everything is off.
    std::optional<Level> most_verbose() const noexcept;

private:
    struct Directive {
        std::string target;
        std::optional<Level> level;  // none: off
    };
    std::optional<Level> m_default;
    std::vector<Directive> m_directives;
};

// One named value of an event, rendered when the event is logged.
struct Field {
    std::string_view name;
    std::string value;
};

template <class T>
concept FieldValue =
    !is_secret_string_v<std::remove_cvref_t<T>> &&
    (std::convertible_to<const T&, std::string_view> ||
     std::same_as<std::remove_cvref_t<T>, std::filesystem::path> || fmt::is_formattable<T>::value);

template <FieldValue T>
Field field(std::string_view name, const T& value) {
    if constexpr (std::convertible_to<const T&, std::string_view>)
        return {name, quote_text(std::string_view(value))};
    else if constexpr (std::same_as<T, std::filesystem::path>)
        return {name, quote_text(value.native())};
    else
        return {name, fmt::format("{}", value)};
}

// Secrets never reach a log line; log a fact about them instead (for example
// whether one is set).
template <class A>
Field field(std::string_view name, const BasicSecretString<A>& secret) = delete;

// Whether an event at this level and target would be written anywhere; false
// before init.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one event; use the macros, which check `enabled` first.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept;

}  // namespace corvane::core::log

// The `"" message` concatenation only compiles for a string literal.
#define CORVANE_LOG_EVENT(level, target, message, ...)                               \
    do {                                                                             \
        using ::corvane::core::log::field;                                           \
        if (::corvane::core::log::enabled(level, "" target))                         \
            ::corvane::core::log::emit(level, "" target, "" message, {__VA_ARGS__}); \
    } while (false)

#define CORVANE_LOG_ERROR(target, message, ...) \
    CORVANE_LOG_EVENT(::corvane::core::log::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_LOG_WARN(target, message, ...) \
    CORVANE_LOG_EVENT(::corvane::core::log::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_LOG_INFO(target, message, ...) \
    CORVANE_LOG_EVENT(::corvane::core::log::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_LOG_DEBUG(target, message, ...) \
    CORVANE_LOG_EVENT(::corvane::core::log::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_LOG_TRACE(target, message, ...) \
    CORVANE_LOG_EVENT(::corvane::core::log::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
