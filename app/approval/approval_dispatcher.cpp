#include "app/approval/approval_dispatcher.hpp"

#include <fmt/format.h>

#include "agent/text.hpp"
#include "core/log.hpp"

namespace corvane::app::approval {

namespace {

using agent::AgentError;
using agent::ToolResult;
using Result = std::expected<ToolResult, AgentError>;
using Vendor = core::inventory::Vendor;

Result not_run(std::string output) {
    return agent::tool_result::ProposeCommand{std::move(output), false};
}

Result api_not_run(std::string output) {
    return agent::tool_result::ProposeApiCall{std::move(output), false};
}

std::string session_not_found(const std::string& model_id) {
    return "session not found: " + model_id;
}

std::expected<std::string, AgentError> redacted(redact::SharedConversationRedactor& redactor,
                                                std::string_view text, bool json) {
    auto out = json ? redactor.redact_json(text) : redactor.redact(text);
    if (!out) return std::unexpected(AgentError::dispatcher(out.error().message()));
    return std::move(*out);
}

// The real id stays internal: the model reads the id it wrote.
AgentError relabelled(AgentError error, const std::string& model_id) {
    if (error.kind() == agent::AgentErrorKind::SessionNotFound)
        return AgentError::session_not_found(model_id);
    return error;
}

}  // namespace

std::shared_ptr<AlwaysAllowMap> new_always_allow_map() {
    return std::make_shared<AlwaysAllowMap>();
}

asio::awaitable<Result> ApprovalDispatcher::dispatch(agent::ToolCall call) {
    if (auto* p = std::get_if<agent::ProposeCommandInput>(&call))
        co_return co_await handle_propose_command(std::move(p->session_id), std::move(p->command));
    if (auto* p = std::get_if<agent::AskUserInput>(&call))
        co_return co_await handle_ask_user(std::move(p->question));
    if (auto* p = std::get_if<agent::ProposeApiCallInput>(&call))
        co_return co_await handle_propose_api_call(std::move(p->session_id), std::move(p->path));
    co_return co_await m.inner->dispatch(std::move(call));
}

asio::awaitable<Result> ApprovalDispatcher::handle_propose_command(std::string model_id,
                                                                   std::string command) {
    const std::string real_id = m.ledger.resolve(model_id);
    auto vendor = co_await m.executor->vendor_for(real_id);
    if (!vendor) co_return not_run(session_not_found(model_id));

    const auto decision = m.policy->evaluate(*vendor, command);
    if (const auto* deny = std::get_if<policy::Deny>(&decision)) {
        const std::string_view tag = vendor->kind() == Vendor::Kind::unknown ? "unknown" : vendor->tag();
        co_return not_run(
            fmt::format("Corvane's policy gate denied this command \u2014 the device never received "
                        "it. {}. See Policies \u00a7{} in your instructions for what this vendor "
                        "allows.",
                        deny->reason, tag));
    }
    const auto* warned = std::get_if<policy::AllowWithWarning>(&decision);
    const bool unrestricted = warned != nullptr;
    const std::string gate_text = unrestricted ? "unrestricted: " + warned->warning : "allow";
    const bool custom_vendor = vendor->kind() == Vendor::Kind::other;
    // A gated policy bounds what a remembered rule can ever admit; without
    // one every command is asked for.
    const bool floor = !unrestricted && !custom_vendor && vendor->kind() != Vendor::Kind::unifi;

    if (floor && matches_always_allow(real_id, command))
        co_return co_await run_command(model_id, real_id, command);

    auto verdict =
        co_await m.approvals->request_command_approval(m.chat_id, real_id, command, gate_text, floor);
    if (!verdict) co_return std::unexpected(std::move(verdict.error()));
    switch (verdict->kind) {
        case ProposeVerdict::Kind::Deny:
            co_return not_run("user denied execution");
        case ProposeVerdict::Kind::AlwaysAllowRegex:
            if (!floor) {
                CORVANE_LOG_WARN(
                    "corvane::approval",
                    "ignoring AlwaysAllowRegex on a no-floor vendor \u2014 frontend should not have "
                    "offered the option",
                    field("session", real_id), field("unrestricted", unrestricted),
                    field("custom_vendor", custom_vendor));
            } else if (verdict->pattern) {
                record_always_allow(real_id, std::move(*verdict->pattern));
            }
            break;
        case ProposeVerdict::Kind::Approve:
            break;
    }
    co_return co_await run_command(model_id, real_id, command);
}

asio::awaitable<Result> ApprovalDispatcher::run_command(const std::string& model_id,
                                                        const std::string& real_id,
                                                        const std::string& command) {
    auto captured = co_await m.executor->run_command(real_id, command, agent::command_deadline,
                                                     agent::command_quiet_window);
    if (!captured) co_return std::unexpected(relabelled(std::move(captured.error()), model_id));
    m.ledger.record_executed(real_id);
    auto text = redacted(*m.redactor, captured->text, false);
    if (!text) co_return std::unexpected(std::move(text.error()));
    const std::string capped = agent::cap_head_tail(*text, command_output_cap);
    auto [id, device] = envelope_pair_of(real_id);
    agent::EnvelopeAttributes attributes;
    switch (captured->end) {
        case agent::CaptureEnd::Quiet:
            if (!agent::tail_looks_like_prompt(capped)) attributes.emplace_back("capture", "silence");
            break;
        case agent::CaptureEnd::Timeout:
            attributes.emplace_back("capture", "timeout");
            break;
        case agent::CaptureEnd::SessionClosed:
            attributes.emplace_back("capture", "session-closed");
            break;
    }
    co_return agent::tool_result::ProposeCommand{agent::frame_session(id, device, attributes, capped), true};
}

asio::awaitable<Result> ApprovalDispatcher::handle_propose_api_call(std::string model_id, std::string path) {
    const std::string real_id = m.ledger.resolve(model_id);
    auto outcome = co_await m.api_executor->gate(real_id, path);
    if (std::holds_alternative<api_gate::SessionNotFound>(outcome))
        co_return api_not_run(session_not_found(model_id));
    if (const auto* refused = std::get_if<api_gate::Refused>(&outcome))
        co_return api_not_run(
            "Corvane's policy gate denied this request \u2014 the controller never received it. " +
            refused->reason);
    if (!m.auto_approve_gets || !m.auto_approve_gets->load(std::memory_order_relaxed)) {
        auto verdict =
            co_await m.approvals->request_api_call_approval(m.chat_id, real_id, path, "allow (GET)");
        if (!verdict) co_return std::unexpected(std::move(verdict.error()));
        // A pattern sent with an API verdict is never kept.
        if (verdict->kind == ProposeVerdict::Kind::Deny) co_return api_not_run("user denied execution");
    }
    auto body = co_await m.api_executor->run_get(real_id, path);
    if (!body) co_return std::unexpected(relabelled(std::move(body.error()), model_id));
    m.ledger.record_executed(real_id);
    auto text = redacted(*m.redactor, *body, true);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return agent::tool_result::ProposeApiCall{agent::cap_json_response(*text, api_output_cap), true};
}

asio::awaitable<Result> ApprovalDispatcher::handle_ask_user(std::string question) {
    auto answer = co_await m.approvals->request_user_input(m.chat_id, std::move(question));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return agent::tool_result::AskUser{std::move(*answer)};
}

std::pair<std::string, std::optional<std::string>> ApprovalDispatcher::envelope_pair_of(
    const std::string& real_id) const {
    const auto rows = m.sessions->list();
    for (const auto& row : rows) {
        if (row.session_id != real_id) continue;
        if (row.alias) return {*row.alias, row.device};
        return {m.ledger.alias_of(real_id).value_or(real_id), row.device};
    }
    return {m.ledger.alias_of(real_id).value_or(real_id), std::nullopt};
}

bool ApprovalDispatcher::matches_always_allow(const std::string& real_id, std::string_view command) const {
    std::lock_guard lock(m.always_allow->mutex);
    auto it = m.always_allow->rules.find({m.chat_id, real_id});
    if (it == m.always_allow->rules.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const auto& p) { return p.matches(command); });
}

void ApprovalDispatcher::record_always_allow(const std::string& real_id, policy::Pattern pattern) {
    std::lock_guard lock(m.always_allow->mutex);
    m.always_allow->rules[{m.chat_id, real_id}].push_back(std::move(pattern));
}

}  // namespace corvane::app::approval
