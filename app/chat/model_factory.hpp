#pragma once

// Which model client serves a chat's model id, and how a turn's provider
// error is named and worded for the user.

#include <memory>
#include <string>
#include <string_view>

#include "agent/agent_loop.hpp"
#include "agent/llm/llm.hpp"

namespace corvane::cloud_client {
class CorvaneCloudClient;
}

namespace corvane::app::chat {

class LlmClientFactory {
public:
    virtual ~LlmClientFactory() = default;
    // Never fails: a model that cannot be served gets a client whose first
    // request reports why.
    virtual std::unique_ptr<agent::llm::LlmClient> build(std::string_view model_id) const = 0;
};

// A client that cannot serve: every request fails at once with the stored error.
class ErrLlmClient final : public agent::llm::LlmClient {
public:
    // The local-model error, shown as "local model error: " and the text.
    explicit ErrLlmClient(std::string text) : m_error(agent::llm::LlmError::local_model(std::move(text))) {}

    asio::awaitable<std::expected<std::unique_ptr<agent::llm::LlmStream>, agent::llm::LlmError>> messages(
        agent::llm::LlmRequest request) override;

private:
    agent::llm::LlmError m_error;
};

// Chooses by the form of the id: configured endpoints, the local Ollama
// server, or the cloud service's relay. Settings and keyring values are read
// on every build.
class CloudClientFactory final : public LlmClientFactory {
public:
    explicit CloudClientFactory(std::shared_ptr<cloud_client::CorvaneCloudClient> cloud)
        : m_cloud(std::move(cloud)) {}
    std::unique_ptr<agent::llm::LlmClient> build(std::string_view model_id) const override;

private:
    std::shared_ptr<cloud_client::CorvaneCloudClient> m_cloud;
};

// A turn's provider error as the chat shows it: `kind` is "rate_limited",
// "provider_transient", "spend_paused", "local_context_too_small",
// "local_context_overflow", "local_unreachable" or "other"; `message` the text
// for the user.
struct ChatModelError {
    std::string_view kind;
    std::string message;
};
ChatModelError chat_model_error(const agent::stop_reason::ProviderError& failure);

}  // namespace corvane::app::chat
