#pragma once

// The cloud relay's model client in the messages format ("/v1/messages"):
// the service's Anthropic models, reached with the user's cloud account.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/llm/llm.hpp"
#include "agent/llm/relay_common.hpp"
#include "cloud_client/client.hpp"
#include "core/secret_string.hpp"

namespace corvane::agent::llm {

class CorvaneCloudAnthropic final : public LlmClient {
public:
    // `byok_key`: the user's own Anthropic key, when the user chose to send it.
    CorvaneCloudAnthropic(std::shared_ptr<cloud_client::CorvaneCloudClient> client,
                          std::optional<core::SecretString> byok_key)
        : m_client(std::move(client)), m_byok_key(std::move(byok_key)) {}

    const std::shared_ptr<cloud_client::CorvaneCloudClient>& client() const { return m_client; }
    bool has_byok_key() const { return m_byok_key.has_value(); }

    asio::awaitable<std::expected<std::unique_ptr<LlmStream>, LlmError>> messages(
        LlmRequest request) override;

private:
    std::shared_ptr<cloud_client::CorvaneCloudClient> m_client;
    std::optional<core::SecretString> m_byok_key;
};

// The request body as sent.
cloud_client::RequestBody build_anthropic_body(const LlmRequest& request,
                                               const std::optional<core::SecretString>& byok_key);
Json anthropic_messages(const std::vector<LlmMessage>& messages);
std::optional<Json> anthropic_system_field(const std::optional<SystemPromptInput>& system);
Json anthropic_tools(const std::vector<ToolSchema>& tools);

// One answer's events, fed with the body's bytes as they arrive.
class AnthropicStreamParser {
public:
    void push(std::string_view bytes) { m_feed.push(bytes); }
    void finish() { m_feed.finish(); }
    void read_failed(std::string detail) { m_feed.read_failed(std::move(detail)); }

    relay::Poll poll();

private:
    struct PendingToolUse {
        std::string id;
        std::string name;
        std::string input;
    };

    std::optional<LlmItem> handle_event(const http::SseEvent& sse);

    relay::SseFeed m_feed;
    std::unordered_map<std::uint32_t, PendingToolUse> m_pending;
    TokenUsage m_usage;
    bool m_finished = false;
    bool m_completed = false;
};

std::unique_ptr<LlmStream> parse_anthropic_stream(http::Response body);

}  // namespace corvane::agent::llm
