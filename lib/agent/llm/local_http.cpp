/*
 * Gives the local-model clients a short error text from a refused reply and the tool list in its
 * wire form.
 */
#include "agent/llm/local_http.hpp"

namespace corvane::agent::llm::detail {

asio::awaitable<std::string> error_body_text(http::Response& response) {
    // Only the start is shown; the rest is not worth waiting for.
    constexpr std::size_t keep = 4096;
    std::string body;
    // The size is checked before each read, so the last piece may carry the body past the limit.
    while (body.size() < keep) {
        auto piece = co_await response.read_some();
        if (!piece) co_return std::string();
        if (!*piece) break;
        body += **piece;
    }
    co_return http::clean_server_text(body);
}

Json function_tools(const std::vector<ToolSchema>& tools) {
    Json out = Json::array();
    for (const auto& t : tools)
        out.push_back(
            {{"function", {{"description", t.description}, {"name", t.name}, {"parameters", t.input_schema}}},
             {"type", "function"}});
    return out;
}

}  // namespace corvane::agent::llm::detail
