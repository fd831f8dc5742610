#pragma once

// What the local-model clients share about talking HTTP.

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

// The request's tools in the chat "function" form both local wire formats use.
Json function_tools(const std::vector<ToolSchema>& tools);

}  // namespace corvane::agent::llm::detail
