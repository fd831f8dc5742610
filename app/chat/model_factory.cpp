#include "app/chat/model_factory.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "agent/llm/ollama.hpp"
#include "agent/llm/openai_compat.hpp"
#include "agent/llm/relay_messages.hpp"
#include "agent/llm/relay_responses.hpp"
#include "agent/llm/transport.hpp"
#include "app/llm/byok.hpp"
#include "app/llm/local_models.hpp"
#include "app/settings/local_models.hpp"

namespace corvane::app::chat {

namespace llm = agent::llm;

asio::awaitable<std::expected<std::unique_ptr<llm::LlmStream>, llm::LlmError>> ErrLlmClient::messages(
    llm::LlmRequest request) {
    (void)request;
    co_return std::unexpected(m_error);
}

std::unique_ptr<llm::LlmClient> CloudClientFactory::build(std::string_view model_id) const {
    if (llm::is_local_model(model_id)) {
        if (auto parts = llm::parse_endpoint_model(model_id)) {
            const auto& [endpoint_id, model_name] = *parts;
            for (const auto& endpoint : settings::resolve_local_endpoints()) {
                if (endpoint.id != endpoint_id) continue;
                auto http = llm::endpoint_http_client(endpoint.base_url, std::nullopt);
                if (endpoint.kind == settings::LocalEndpointKind::openai_compat) {
                    std::optional<core::SecretString> token;
                    if (auto stored = corvane::app::llm::read_endpoint_token(endpoint.id); stored && *stored)
                        token = std::move(**stored);
                    return std::make_unique<llm::OpenAiCompatClient>(
                        std::move(http), llm::OpenAiCompatConfig{endpoint.base_url, std::move(token),
                                                                 endpoint.context_length});
                }
                auto local = settings::resolve_local_models();
                return std::make_unique<llm::OllamaClient>(llm::OllamaClient::for_endpoint(
                    llm::OllamaConfig{endpoint.base_url, local.keep_alive, endpoint.context_length},
                    std::move(http)));
            }
            return std::make_unique<ErrLlmClient>(fmt::format(
                "endpoint `{}` is no longer configured — pick another model in Settings → Local models",
                endpoint_id));
        }
        auto local = settings::resolve_local_models();
        return std::make_unique<llm::OllamaClient>(
            llm::OllamaConfig{local.base_url, local.keep_alive, local.num_ctx});
    }
    const bool anthropic = model_id.find("claude") != std::string_view::npos;
    std::optional<core::SecretString> key;
    if (corvane::app::llm::read_use_byok()) {
        auto stored = corvane::app::llm::read_key(anthropic ? corvane::app::llm::ByokProvider::anthropic
                                                            : corvane::app::llm::ByokProvider::openai);
        // A keyring failure counts as no key.
        if (stored && *stored) key = std::move(**stored);
    }
    if (anthropic) return std::make_unique<llm::CorvaneCloudAnthropic>(m_cloud, std::move(key));
    return std::make_unique<llm::CorvaneCloudOpenAI>(m_cloud, std::move(key));
}

namespace {

struct Rule {
    std::string_view marker;
    std::string_view kind;
    std::string_view message;  // empty: the error text itself
};

constexpr std::string_view context_message =
    "This conversation no longer fits the local model's context window. Start a new chat, or raise the "
    "context size in Settings → Local models.";

constexpr std::array rules{
    Rule{"rate_limit_exceeded", "rate_limited", "Rate limited — retrying in a moment is usually enough."},
    Rule{"provider_auth_error", "provider_transient",
         "The AI provider had a brief hiccup — resend to continue."},
    Rule{"spend_paused", "spend_paused",
         "AI paused by a usage safety limit (not an outage). It unlocks automatically in about 15 minutes — "
         "or "
         "use Resume in the banner below to continue now."},
    // Names both sizes itself: no new chat would help.
    Rule{"context window too small", "local_context_too_small", ""},
    Rule{"context window exceeded", "local_context_overflow", context_message},
    Rule{"context truncation detected", "local_context_overflow", context_message},
    Rule{"cannot reach Ollama", "local_unreachable", ""},
    Rule{"cannot reach the endpoint", "local_unreachable", ""},
};

const Rule* first_rule(std::string_view error) {
    for (const auto& rule : rules)
        if (error.find(rule.marker) != std::string_view::npos) return &rule;
    return nullptr;
}

}  // namespace

std::string_view provider_error_kind(std::string_view error) {
    const Rule* rule = first_rule(error);
    return rule ? rule->kind : "other";
}

std::string user_facing_provider_error(std::string_view error) {
    const Rule* rule = first_rule(error);
    if (!rule || rule->message.empty()) return std::string(error);
    return std::string(rule->message);
}

}  // namespace corvane::app::chat
