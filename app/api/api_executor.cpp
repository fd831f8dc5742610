/*
 * Lets the agent read from a controller through a saved API session, in two stages. gate judges a
 * path without sending anything, and run_get repeats the same judgement and then sends the GET.
 * Both resolve the session anew and test the final URL, first against the read-only surface and
 * then through request_refusal. run_get adds the saved authentication, the stored pin and the open
 * session's login, and records the exchange in the table shared with the user's commands.
 */
#include "app/api/api_executor.hpp"

#include "api/agent_policy.hpp"
#include "api/gate.hpp"
#include "app/api/api_commands.hpp"
#include "app/api/api_session_state.hpp"
#include "app/app_state.hpp"

namespace corvane::app::api_sessions {

namespace {

// Builds a fixed sentence, as in "api request to the controller timed out", so the agent never
// gets the client's own error text.
std::string call_failed(std::string_view what) {
    return "api request to the controller " + std::string(what);
}

// What the request does, judged on the address that would be requested.
std::optional<std::string> request_refusal(const AppState& state, const ResolvedApiSession& session,
                                           const http::Url& url) {
    const std::string path = url.pathname();
    // PAN-OS's XML API takes its commands in the query of a GET. A query
    // naming a type on an `api` path is read that way whatever the tag.
    const bool xml_api_path = path.ends_with("/api") || path.ends_with("/api/");
    // Matches `type` only as a whole parameter name: "type=op" and "key=1&type=op" count,
    // "subtype=op" does not.
    const bool typed = url.query() && (url.query()->starts_with("type=") ||
                                       url.query()->find("&type=") != std::string::npos);
    const bool pan_os =
        session.vendor.kind() == core::inventory::Vendor::Kind::pan_os || (xml_api_path && typed);
    // Without a policy engine the answer is no, so such commands are refused. The vendor is fixed
    // to pan_os because a session with another tag can get here by the shape of its address.
    const auto judge = [&](std::string_view cli) {
        return state.policy_engine &&
               policy::is_allowed(state.policy_engine->evaluate(
                   core::inventory::Vendor(core::inventory::Vendor::Kind::pan_os), cli));
    };
    // An absent query stays nullopt, apart from one that is present but empty.
    std::optional<std::string_view> query;
    if (url.query()) query = *url.query();
    return api::agent_request_refusal({path, query, pan_os}, judge);
}

}  // namespace

asio::awaitable<approval::ApiGateOutcome> AppApiExecutor::gate(std::string session_id, std::string path) {
    auto resolved = co_await resolve_api_session_endpoint(*m_state, session_id);
    // Any failure to resolve is reported as not found, including an inventory that is not ready.
    if (!resolved) co_return approval::api_gate::SessionNotFound{};
    const auto decision = api::evaluate_agent_get(resolved->endpoint, "GET", path);
    const auto* allowed = std::get_if<api::ApiAllow>(&decision);
    if (!allowed) co_return approval::api_gate::Refused{std::string(outside_surface_reason)};
    // The judgement uses the URL that evaluate_agent_get built, not the path text the agent sent.
    if (auto refused = request_refusal(*m_state, *resolved, allowed->url))
        co_return approval::api_gate::Refused{std::move(*refused)};
    co_return approval::api_gate::Allowed{};
}

asio::awaitable<std::expected<std::string, agent::AgentError>> AppApiExecutor::run_get(std::string session_id,
                                                                                       std::string path) {
    auto resolved = co_await resolve_api_session_endpoint(*m_state, session_id);
    if (!resolved) co_return std::unexpected(agent::AgentError::session_not_found(std::move(session_id)));
    // Judged again: the saved session may have changed since the user was asked.
    auto decision = api::evaluate_agent_get(resolved->endpoint, "GET", path);
    auto* allowed = std::get_if<api::ApiAllow>(&decision);
    if (!allowed)
        co_return std::unexpected(agent::AgentError::dispatcher(std::string(outside_surface_reason)));
    if (auto refused = request_refusal(*m_state, *resolved, allowed->url))
        co_return std::unexpected(agent::AgentError::dispatcher(std::move(*refused)));
    auto auth = co_await build_applied_auth(*m_state, resolved->auth, resolved->secret);
    if (!auth) co_return std::unexpected(agent::AgentError::dispatcher("api auth setup failed"));
    // A pinned controller stays reachable after a restart, as for the user's requests.
    auto pinned = co_await reapply_stored_pin(*m_state, session_id);
    if (!pinned) co_return std::unexpected(agent::AgentError::dispatcher(call_failed("failed")));

    api::HeaderMap headers;
    // Asked with the current origin: if the saved base has moved to another one, the table drops
    // the login and none is added.
    if (auto replayed = m_sessions->session_auth(session_id, resolved->endpoint.origin())) {
        const bool sensitive = true;
        headers.push_back(
            api::HeaderField{api::ascii_lower(replayed->first), std::move(replayed->second), sensitive});
        // The login came from the user, and the table checks only the header's name and that the
        // value isn't blank. Its form is therefore checked before it enters a request.
        if (!api::is_token(headers.back().name) || !api::is_header_value(headers.back().value.view()))
            co_return std::unexpected(agent::AgentError::dispatcher(call_failed("failed")));
    }
    std::string method = "GET";
    std::optional<std::string> no_body;
    // Sends the very URL that was judged above, so the check and the request can't differ.
    auto sent = co_await m_state->api_client->send(std::move(method), std::move(allowed->url),
                                                   std::move(headers), std::move(no_body), *auth);
    if (!sent) {
        const bool timed_out = sent.error().kind() == api::ApiErrorKind::timeout;
        co_return std::unexpected(
            agent::AgentError::dispatcher(call_failed(timed_out ? "timed out" : "failed")));
    }
    // Does nothing if the session is not open. It has to precede the return, which moves the body
    // away.
    m_sessions->record_exchange(session_id, resolved->name, resolved->vendor, "GET", path, sent->status,
                                sent->body);
    co_return std::move(sent->body);
}

}  // namespace corvane::app::api_sessions
