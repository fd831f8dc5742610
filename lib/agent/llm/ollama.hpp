#pragma once

// The Ollama chat client (NDJSON streaming), the local model ids, the request
// size estimate shared with the OpenAI-compatible client, and the server probe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/llm/llm.hpp"
#include "http/client.hpp"

namespace corvane::agent::llm {

bool is_local_model(std::string_view model_id);
// ("lab", "library/qwen2.5:7b") for "endpoint:lab/library/qwen2.5:7b".
std::optional<std::pair<std::string, std::string>> parse_endpoint_model(std::string_view model_id);
std::string wire_model_name(std::string_view model_id);
bool is_cloud_model(std::string_view model_name);
// About four bytes per token over what the request will send.
std::size_t estimate_request_tokens(const LlmRequest& request);

// The request against a window of `window` tokens that keeps `reserve` for the
// answer and a tenth spare: nothing when it fits; the instructions' own error
// when the system prompt and tools alone do not fit, naming the window that
// would; else the conversation's.
std::optional<LlmError> window_check(const LlmRequest& request, std::uint32_t window, std::uint32_t reserve);

struct OllamaConfig {
    std::string base_url;
    std::string keep_alive;
    std::uint32_t num_ctx = 16384;
};

class OllamaClient final : public LlmClient {
public:
    // For the built-in local server: loopback only.
    explicit OllamaClient(OllamaConfig config);
    // For a configured endpoint of kind ollama: https anywhere, http on loopback.
    static OllamaClient for_endpoint(OllamaConfig config, http::Client http);

    asio::awaitable<std::expected<std::unique_ptr<LlmStream>, LlmError>> messages(
        LlmRequest request) override;

private:
    OllamaClient(OllamaConfig config, http::Client http, bool remote_allowed);

    OllamaConfig m_config;
    http::Client m_http;
    bool m_remote_allowed;
};

// Exposed for tests.
Json build_ollama_body(const LlmRequest& request, const OllamaConfig& config, std::uint32_t num_predict);

struct OllamaModelInfo {
    std::string name;
    std::uint64_t size_bytes = 0;
    bool tools_capable = false;
    friend bool operator==(const OllamaModelInfo&, const OllamaModelInfo&) = default;
};

struct OllamaProbe {
    std::string version;
    std::vector<OllamaModelInfo> models;
    std::vector<std::string> cloud_models;
};

// Checks the URL is loopback, then probes with a 5 s limit per request.
asio::awaitable<std::expected<OllamaProbe, std::string>> probe(std::string base_url);
// Probes through the given client, one request at a time.
asio::awaitable<std::expected<OllamaProbe, std::string>> probe_with(const http::Client& http,
                                                                    std::string base_url);

}  // namespace corvane::agent::llm
