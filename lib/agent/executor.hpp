#pragma once

// Running one command on an open terminal session and collecting the answer
// until the device falls silent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "agent/error.hpp"
#include "core/inventory/vendor.hpp"
#include "core/prompt.hpp"
#include "terminal/chunk.hpp"

namespace corvane::agent {

// A terminal session's output, as its carrier broadcasts it.
using terminal::OutputReceiver;

enum class CaptureEnd : std::uint8_t {
    quiet,           // nothing arrived for a whole quiet window
    timeout,         // the overall deadline passed
    session_closed,  // the session's output ended
};

struct Capture {
    std::string text;
    CaptureEnd end = CaptureEnd::quiet;
    // Set by an executor that knows the session's own prompt: whether the
    // output ended on it. Unset, the caller judges the text's last line.
    std::optional<bool> at_prompt;
};

// What the approval dispatcher and saved outputs both use.
inline constexpr std::chrono::seconds command_deadline{30};
inline constexpr std::chrono::milliseconds command_quiet_window{800};
// How long after a session opened a command waits for its first prompt.
inline constexpr std::chrono::seconds first_prompt_wait{15};

// Shared between tasks; keeps no state between calls.
class SessionExecutor {
public:
    virtual ~SessionExecutor() = default;
    virtual asio::awaitable<std::optional<core::inventory::Vendor>> vendor_for(std::string session_id) = 0;
    // Fails with session_not_found carrying the id as passed when the id is not
    // one of this executor's sessions; once the command is written the
    // capture always ends with a result.
    virtual asio::awaitable<std::expected<Capture, AgentError>> run_command(
        std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
        std::chrono::steady_clock::duration quiet) = 0;
    // Why the session could not take a command now (it is not at its
    // device's prompt), in words for the model and the user; nothing when it
    // could. run_command checks again just before it writes.
    virtual asio::awaitable<std::optional<std::string>> not_ready(std::string /*session_id*/) {
        co_return std::nullopt;
    }
};

// The refusal of a command on a session that is not at its device's prompt.
std::string not_at_prompt_text();

// Anything policy::first_unsafe_character refuses: invalid UTF-8 (a stray C1
// byte included), C0 (tab, line feed and carriage return included), DEL, C1,
// and non-ASCII spaces, separators and format characters such as bidi
// controls. The same check the policy engine applies, so no executor sends
// what the engine would refuse.
bool has_control_character(std::string_view command);

// The refusal every executor gives, before anything is written.
AgentError control_character_refusal();

// A session opened moments ago may not have shown its prompt yet, and a
// command typed ahead of the shell comes back as its echo alone. When the
// session is younger than first_prompt_wait and what it has shown (`shown`,
// its scrollback) does not end on a prompt, waits until its output rests on
// one for `quiet`, the output ends, the session is first_prompt_wait old or
// half the deadline has passed. Returns what is left of `deadline`.
asio::awaitable<std::chrono::steady_clock::duration> await_first_prompt(
    OutputReceiver& output, std::string_view shown, std::chrono::system_clock::time_point opened_at,
    std::chrono::steady_clock::duration deadline, std::chrono::steady_clock::duration quiet);

// Whether anything but the terminal's echo of `command` has arrived (escape
// sequences and white space aside). A partial echo is not an answer.
bool answer_begun(std::string_view bytes, std::string_view command);

// Owns the receiver (subscribed before the command was written) and drops it
// before returning. Never fails. The quiet window counts only once the
// answer has begun: a device that thinks before it answers is not silent.
// A capture that saw no answer by the deadline ends quiet.
asio::awaitable<Capture> capture_until_quiet(OutputReceiver output, std::string_view command,
                                             std::chrono::steady_clock::duration deadline,
                                             std::chrono::steady_clock::duration quiet);

// The shell's own prompt rule, so a command is sent and captured on the same
// reading of the screen the terminal waits on.
using core::tail_looks_like_prompt;

}  // namespace corvane::agent
