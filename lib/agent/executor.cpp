#include "agent/executor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/text.hpp"
#include "core/utf8.hpp"
#include "rt/timeout.hpp"

namespace corvane::agent {

bool has_control_character(std::string_view command) {
    for (std::size_t i = 0; i < command.size(); ++i) {
        const auto b = static_cast<unsigned char>(command[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < command.size()) {
            const auto next = static_cast<unsigned char>(command[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

AgentError control_character_refusal() {
    return AgentError::dispatcher("refusing to send command containing control characters");
}

asio::awaitable<Capture> capture_until_quiet(OutputReceiver output,
                                             std::chrono::steady_clock::duration deadline,
                                             std::chrono::steady_clock::duration quiet) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last_output = start;
    // Device bytes since the last note: the system's notes go in between,
    // after the device's text has been defused, so only they carry the
    // note form.
    std::string text;
    std::string bytes;
    CaptureEnd end = CaptureEnd::Quiet;
    for (;;) {
        const auto now = Clock::now();
        if (now - start >= deadline) {
            end = CaptureEnd::Timeout;
            break;
        }
        const auto since = now - last_output;
        if (since >= quiet) {
            end = CaptureEnd::Quiet;
            break;
        }
        auto next = co_await rt::timeout(quiet - since, output.recv());
        if (!next) {
            end = CaptureEnd::Quiet;
            break;
        }
        if (next->has_value()) {
            if (const auto& chunk = **next) bytes += *chunk;
            last_output = Clock::now();
            continue;
        }
        const auto& err = next->error();
        if (err.kind() == rt::ChannelErrorKind::lagged) {
            text += defuse_notes(core::utf8_lossy(bytes));
            bytes.clear();
            text += fmt::format("\n\u2026 [corvane: output gap \u2014 {} chunks dropped] \u2026\n",
                                err.skipped());
            last_output = Clock::now();
            continue;
        }
        end = CaptureEnd::SessionClosed;
        break;
    }
    { auto dropped = std::move(output); }
    text += defuse_notes(core::utf8_lossy(bytes));
    co_return Capture{std::move(text), end};
}

bool tail_looks_like_prompt(std::string_view text) {
    while (!text.empty()) {
        auto lf = text.rfind('\n');
        std::string_view line = lf == std::string_view::npos ? text : text.substr(lf + 1);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto trimmed = core::trim_unicode_space(line);
        if (trimmed.empty()) continue;
        // Leading white space stays and counts toward the length.
        const auto kept =
            line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
        if (kept.size() > 120) return false;
        const char last = kept.back();
        return last == '#' || last == '$' || last == '%' || last == '>';
    }
    return false;
}

}  // namespace corvane::agent
