#pragma once

// What the local-model clients share about talking HTTP.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "agent/llm/llm.hpp"
#include "http/client.hpp"

namespace corvane::agent::llm::detail {

inline std::string_view without_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return url;
}

// The body of a refused request, made fit for a message: invalid UTF-8
// replaced, control characters dropped, cut to 160 characters. A body that
// cannot be read counts as empty.
asio::awaitable<std::string> error_body_text(http::Response& response);

// Bodies of the small JSON replies (model lists, versions) are read up to this.
inline constexpr std::size_t max_reply_bytes = 16 * 1024 * 1024;

// What a stream has parsed ahead of its caller, handed out in order. The
// stream is over after the first error or the completion it hands out.
class StreamQueue {
public:
    std::deque<LlmItem>& items() { return m_items; }

    std::optional<LlmItem> pop() {
        if (m_items.empty()) return std::nullopt;
        LlmItem item = std::move(m_items.front());
        m_items.pop_front();
        if (!item || std::holds_alternative<event::Completed>(*item)) {
            m_finished = true;
            m_completed = m_completed || item.has_value();
        }
        return item;
    }

    bool finished() const { return m_finished; }
    void finish() { m_finished = true; }
    // Ends the stream once its body is read: a body that ended before the
    // completion is an error.
    std::optional<LlmItem> end_of_body() {
        m_finished = true;
        if (m_completed) return std::nullopt;
        return std::unexpected(LlmError::stream_ended_early());
    }

private:
    std::deque<LlmItem> m_items;
    bool m_finished = false;
    bool m_completed = false;
};

// The request's tools in the chat "function" form both local wire formats use.
Json function_tools(const std::vector<ToolSchema>& tools);

}  // namespace corvane::agent::llm::detail
