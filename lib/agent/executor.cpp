#include "agent/executor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/text.hpp"
#include "core/prompt.hpp"
#include "core/utf8.hpp"
#include "policy/characters.hpp"
#include "rt/timeout.hpp"

namespace corvane::agent {

bool has_control_character(std::string_view command) {
    return policy::first_unsafe_character(command).has_value();
}

std::string not_at_prompt_text() {
    return "the session is not at the device's command prompt: its last line is not the prompt the device "
           "showed when the session opened (a shell's continuation prompt, configuration mode, a pager or a "
           "half-typed line), so the command was not sent. Ask the user to bring the session back to the "
           "device's prompt, then try again";
}

AgentError control_character_refusal() {
    return AgentError::dispatcher("refusing to send command containing control characters");
}

namespace {

constexpr std::size_t prompt_tail_bytes = 256;

std::string_view last_bytes(std::string_view text, std::size_t n) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

// The first byte at or after `i` that is printed text, not white space,
// control or an escape sequence.
std::size_t next_visible(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == 0x1B) {
            i = core::past_escape(s, i);
            continue;
        }
        if (b > 0x20 && b != 0x7F) return i;
        ++i;
    }
    return std::string_view::npos;
}

}  // namespace

asio::awaitable<std::chrono::steady_clock::duration> await_first_prompt(
    OutputReceiver& output, std::string_view shown, std::chrono::system_clock::time_point opened_at,
    std::chrono::steady_clock::duration deadline, std::chrono::steady_clock::duration quiet) {
    using Clock = std::chrono::steady_clock;
    const auto age =
        std::chrono::duration_cast<Clock::duration>(std::chrono::system_clock::now() - opened_at);
    std::string tail(last_bytes(shown, prompt_tail_bytes));
    if (age >= first_prompt_wait || tail_looks_like_prompt(tail)) co_return deadline;
    const auto start = Clock::now();
    // Half the deadline at most: the command keeps time for its answer.
    const auto until = start + std::min<Clock::duration>(deadline / 2, first_prompt_wait - age);
    for (;;) {
        const auto now = Clock::now();
        if (now >= until) break;
        auto next = co_await rt::timeout(std::min<Clock::duration>(quiet, until - now), output.recv());
        if (!next) {
            if (tail_looks_like_prompt(tail)) break;
            continue;
        }
        if (!*next) {
            if (next->error().kind() == rt::ChannelErrorKind::lagged) {
                tail.clear();
                continue;
            }
            break;  // the output has ended
        }
        if (const auto& chunk = **next) tail += *chunk;
        if (tail.size() > prompt_tail_bytes) tail.erase(0, tail.size() - prompt_tail_bytes);
    }
    co_return deadline - (Clock::now() - start);
}

bool answer_begun(std::string_view bytes, std::string_view command) {
    const auto first = next_visible(bytes, 0);
    if (first == std::string_view::npos) return false;
    if (command.empty()) return true;
    // The echo may follow a redrawn prompt or a mode switch: look for it near
    // the start only, so a command word inside the answer is not taken for it.
    const auto window = bytes.substr(0, std::min(bytes.size(), first + command.size() + 256));
    const auto echo = window.find(command);
    if (echo == std::string_view::npos) {
        // A partial echo, split across chunks.
        const auto rest = bytes.substr(first);
        return !(rest.size() < command.size() && command.starts_with(rest));
    }
    const auto line_end = bytes.find('\n', echo + command.size());
    if (line_end == std::string_view::npos) return false;
    return next_visible(bytes, line_end + 1) != std::string_view::npos;
}

asio::awaitable<Capture> capture_until_quiet(OutputReceiver output, std::string_view command,
                                             std::chrono::steady_clock::duration deadline,
                                             std::chrono::steady_clock::duration quiet) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last_output = start;
    bool begun = false;
    // Device bytes since the last note: the system's notes go in between,
    // after the device's text has been defused, so only they carry the
    // note form.
    std::string text;
    std::string bytes;
    CaptureEnd end = CaptureEnd::quiet;
    for (;;) {
        const auto now = Clock::now();
        if (now - start >= deadline) {
            end = begun ? CaptureEnd::timeout : CaptureEnd::quiet;
            break;
        }
        const auto since = now - last_output;
        if (begun && since >= quiet) {
            end = CaptureEnd::quiet;
            break;
        }
        const auto wait = begun ? quiet - since : deadline - (now - start);
        auto next = co_await rt::timeout(wait, output.recv());
        if (!next) continue;
        if (next->has_value()) {
            if (const auto& chunk = **next) bytes += *chunk;
            last_output = Clock::now();
            // Only the first bytes can be the echo; once past it, stop looking.
            if (!begun) begun = answer_begun(bytes, command) || !text.empty();
            continue;
        }
        const auto& err = next->error();
        if (err.kind() == rt::ChannelErrorKind::lagged) {
            begun = true;
            text += defuse_notes(core::utf8_lossy(bytes));
            bytes.clear();
            text += fmt::format("\n\u2026 [corvane: output gap \u2014 {} chunks dropped] \u2026\n",
                                err.skipped());
            last_output = Clock::now();
            continue;
        }
        end = CaptureEnd::session_closed;
        break;
    }
    { auto dropped = std::move(output); }
    text += defuse_notes(core::utf8_lossy(bytes));
    co_return Capture{std::move(text), end, std::nullopt};
}

}  // namespace corvane::agent
