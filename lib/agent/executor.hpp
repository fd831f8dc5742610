#pragma once

// Running one command on an open terminal session and collecting the answer
// until the device falls silent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "agent/error.hpp"
#include "core/inventory/vendor.hpp"
#include "rt/broadcast.hpp"

namespace corvane::agent {

using OutputChunk = std::shared_ptr<const std::string>;
using OutputReceiver = rt::Broadcast<OutputChunk>::Receiver;

enum class CaptureEnd : std::uint8_t {
    Quiet,          // nothing arrived for a whole quiet window
    Timeout,        // the overall deadline passed
    SessionClosed,  // the session's output ended
};

struct Capture {
    std::string text;
    CaptureEnd end = CaptureEnd::Quiet;
};

// What the approval dispatcher and saved outputs both use.
inline constexpr std::chrono::seconds command_deadline{30};
inline constexpr std::chrono::milliseconds command_quiet_window{800};

// Shared between tasks; keeps no state between calls.
class SessionExecutor {
public:
    virtual ~SessionExecutor() = default;
    virtual asio::awaitable<std::optional<core::inventory::Vendor>> vendor_for(std::string session_id) = 0;
    // Fails with SessionNotFound carrying the id as passed when the id is not
    // one of this executor's sessions; once the command is written the
    // capture always ends with a result.
    virtual asio::awaitable<std::expected<Capture, AgentError>> run_command(
        std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
        std::chrono::steady_clock::duration quiet) = 0;
};

// Below U+0020 (tab, line feed and carriage return included) or from U+007F
// to U+009F. Invalid UTF-8 is judged byte by byte, so a stray C1 byte cannot
// slip through.
bool has_control_character(std::string_view command);

// The refusal every executor gives, before anything is written.
AgentError control_character_refusal();

// Owns the receiver (subscribed before the command was written) and drops it
// before returning. Never fails.
asio::awaitable<Capture> capture_until_quiet(OutputReceiver output,
                                             std::chrono::steady_clock::duration deadline,
                                             std::chrono::steady_clock::duration quiet);

// The last non-blank line is 1 to 120 bytes (trailing white space removed)
// and ends in '#', '$', '%' or '>'.
bool tail_looks_like_prompt(std::string_view text);

}  // namespace corvane::agent
