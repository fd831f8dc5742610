#include "agent/llm/local_http.hpp"

namespace corvane::agent::llm::detail {

asio::awaitable<std::string> error_body_text(http::Response& response) {
    // Only the start is shown; the rest is not worth waiting for.
    constexpr std::size_t keep = 4096;
    std::string body;
    while (body.size() < keep) {
        auto piece = co_await response.read_some();
        if (!piece) co_return std::string();
        if (!*piece) break;
        body += **piece;
    }
    co_return http::clean_server_text(body);
}

}  // namespace corvane::agent::llm::detail
