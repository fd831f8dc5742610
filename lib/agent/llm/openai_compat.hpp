#pragma once

// The client of OpenAI-compatible chat-completions endpoints (SSE streaming)
// and their model listing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent/llm/llm.hpp"
#include "core/secret_string.hpp"
#include "http/client.hpp"

namespace corvane::agent::llm {

struct OpenAiCompatConfig {
    std::string base_url;
    std::optional<core::SecretString> token;
    std::uint32_t context_window = 0;
};

class OpenAiCompatClient final : public LlmClient {
public:
    // `http` is the endpoint's client from endpoint_http_client.
    OpenAiCompatClient(http::Client http, OpenAiCompatConfig config)
        : m_http(std::move(http)), m_config(std::move(config)) {}

    asio::awaitable<std::expected<std::unique_ptr<LlmStream>, LlmError>> messages(
        LlmRequest request) override;

private:
    http::Client m_http;
    OpenAiCompatConfig m_config;
};

// Exposed for tests.
Json build_openai_compat_body(const LlmRequest& request, std::uint32_t max_tokens);

// The ids of the endpoint's models, in the server's order.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_models(
    const http::Client& http, std::string base_url, std::optional<core::SecretString> token);

}  // namespace corvane::agent::llm
