/*
 * Chooses the client that serves a model id and turns a failed turn's error into a kind and a text
 * for the user. The build method tests for a local id first, then for a configured endpoint within
 * it, and sends what remains to the cloud relay. An endpoint id that matches nothing is not
 * reported by build itself: it yields an ErrLlmClient, and the stored text comes out of the first
 * request. On the error side, chat_model_error goes by the error's kind first and by the service's
 * own code second, and otherwise keeps the failure's own message.
 */
#include "app/chat/model_factory.hpp"

#include <optional>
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
    // Copies the member rather than moving it, so a second request on the same client gets the
    // same error.
    co_return std::unexpected(m_error);
}

std::unique_ptr<llm::LlmClient> CloudClientFactory::build(std::string_view model_id) const {
    if (llm::is_local_model(model_id)) {
        // A local id that does not parse as an endpoint model skips this block and goes to the
        // default Ollama settings below.
        if (auto parts = llm::parse_endpoint_model(model_id)) {
            const auto& [endpoint_id, model_name] = *parts;
            for (const auto& endpoint : settings::resolve_local_endpoints()) {
                if (endpoint.id != endpoint_id) continue;
                auto http = llm::endpoint_http_client(endpoint.base_url, std::nullopt);
                if (endpoint.kind == settings::LocalEndpointKind::openai_compat) {
                    std::optional<core::SecretString> token;
                    // The outer test covers a failed read, the inner one an absent token. Either
                    // way token stays empty and the client is still built.
                    if (auto stored = corvane::app::llm::read_endpoint_token(endpoint.id); stored && *stored)
                        token = std::move(**stored);
                    return std::make_unique<llm::OpenAiCompatClient>(
                        std::move(http), llm::OpenAiCompatConfig{endpoint.base_url, std::move(token),
                                                                 endpoint.context_length});
                }
                // Only keep_alive comes from the general local settings; the address and context
                // length are the endpoint's own.
                auto local = settings::resolve_local_models();
                return std::make_unique<llm::OllamaClient>(llm::OllamaClient::for_endpoint(
                    llm::OllamaConfig{endpoint.base_url, local.keep_alive, endpoint.context_length},
                    std::move(http)));
            }
            // Reached when no configured endpoint has this id. It returns here instead of falling
            // through, so the request is not sent to the default Ollama server.
            return std::make_unique<ErrLlmClient>(fmt::format(
                "endpoint `{}` is no longer configured — pick another model in Settings → Local models",
                endpoint_id));
        }
        auto local = settings::resolve_local_models();
        return std::make_unique<llm::OllamaClient>(
            llm::OllamaConfig{local.base_url, local.keep_alive, local.num_ctx});
    }
    // Matches "claude" anywhere in the id, case-sensitively; any other cloud id takes the OpenAI
    // path.
    const bool anthropic = model_id.find("claude") != std::string_view::npos;
    std::optional<core::SecretString> key;
    // With the setting off the keyring is not read, and the relay client gets an empty key.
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

constexpr std::string_view rate_limited_message = "Rate limited — retrying in a moment is usually enough.";
constexpr std::string_view spend_paused_message =
    "AI paused by a usage safety limit (not an outage). It unlocks automatically in about 15 minutes — or "
    "use Resume in the banner below to continue now.";
constexpr std::string_view context_message =
    "This conversation no longer fits the local model's context window. Start a new chat, or raise the "
    "context size in Settings → Local models.";

// The codes the cloud service names itself, in a status body or a relayed
// stream's error event.
std::optional<ChatModelError> from_service_code(std::string_view code) {
    // The service's code and the chat's kind differ here: "rate_limit_exceeded" becomes
    // "rate_limited". Since kind is only a view, it must point at text that outlives the result,
    // as these literals do.
    if (code == "rate_limit_exceeded")
        return ChatModelError{"rate_limited", std::string(rate_limited_message)};
    if (code == "provider_auth_error")
        return ChatModelError{"provider_transient",
                              "The AI provider had a brief hiccup — resend to continue."};
    if (code == "spend_paused") return ChatModelError{"spend_paused", std::string(spend_paused_message)};
    return std::nullopt;
}

}  // namespace

ChatModelError chat_model_error(const agent::stop_reason::ProviderError& failure) {
    // The fallback, used when the failure carries no error or when neither the kind nor the
    // service code is recognized.
    ChatModelError other{"other", failure.message()};
    if (!failure.error()) return other;
    const llm::LlmError& error = *failure.error();
    // Cases that break, and kinds with no case, go on to the service code lookup after the switch.
    // A malformed_stream error with the code "spend_paused" is thus still reported as
    // "spend_paused".
    switch (error.kind()) {
        case llm::LlmErrorKind::cloud:
            if (const auto* cloud = error.cloud_error()) {
                if (cloud->kind() == cloud_client::ErrorKind::rate_limited)
                    return {"rate_limited", std::string(rate_limited_message)};
                if (cloud->kind() == cloud_client::ErrorKind::spend_paused)
                    return {"spend_paused", std::string(spend_paused_message)};
            }
            break;
        case llm::LlmErrorKind::context_window_exceeded:
        case llm::LlmErrorKind::local_context_truncated:
            return {"local_context_overflow", std::string(context_message)};
        // Names both sizes itself: no new chat would help.
        case llm::LlmErrorKind::instructions_dont_fit:
            return {"local_context_too_small", failure.message()};
        case llm::LlmErrorKind::local_unreachable:
            return {"local_unreachable", failure.message()};
        case llm::LlmErrorKind::malformed_stream:
        case llm::LlmErrorKind::stream_ended_early:
        case llm::LlmErrorKind::local_model:
            break;
    }
    if (auto named = from_service_code(error.service_code())) return std::move(*named);
    return other;
}

}  // namespace corvane::app::chat
