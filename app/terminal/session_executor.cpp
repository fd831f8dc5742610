#include "app/terminal/session_executor.hpp"

#include "core/prompt.hpp"

namespace corvane::app {

namespace {

// Enough for a prompt and whatever was typed after it.
constexpr std::size_t shown_tail_bytes = 4096;

std::string_view tail_of(std::string_view text) {
    return text.size() > shown_tail_bytes ? text.substr(text.size() - shown_tail_bytes) : text;
}

// A Cisco-style CLI's prompt ends in '>' in user exec mode and '#' in
// privileged exec mode; both take the same show commands.
bool exec_mode_suffix(const core::inventory::Vendor& vendor) {
    using Kind = core::inventory::Vendor::Kind;
    return vendor.kind() == Kind::cisco_ios || vendor.kind() == Kind::cisco_ios_xe ||
           vendor.kind() == Kind::arista_eos;
}

std::shared_ptr<const void> carrier_of(const Terminal& session) {
    return std::visit([](const auto& s) -> std::shared_ptr<const void> { return s; }, session.carrier());
}

}  // namespace

asio::awaitable<std::optional<core::inventory::Vendor>> TerminalSessionExecutor::vendor_for(
    std::string session_id) {
    auto session = m_terminals->find_for_agent(session_id);
    if (!session) co_return std::nullopt;
    co_return session->vendor();
}

std::optional<std::string> TerminalSessionExecutor::device_prompt(const std::string& id,
                                                                  const Terminal& session,
                                                                  std::string_view shown) {
    const auto carrier = carrier_of(session);
    std::lock_guard lock(m_mutex);
    auto it = m_prompts.find(id);
    if (it != m_prompts.end() && it->second.carrier.lock() == carrier) return it->second.prompt;
    std::string line = core::last_visible_line(tail_of(shown));
    if (!core::is_command_prompt(line)) return std::nullopt;
    m_prompts.insert_or_assign(id, Known{carrier, line});
    return line;
}

bool TerminalSessionExecutor::at_device_prompt(const std::string& id, const Terminal& session,
                                               std::string_view shown) {
    const auto prompt = device_prompt(id, session, shown);
    return prompt && core::is_same_prompt(*prompt, core::last_visible_line(tail_of(shown)),
                                          exec_mode_suffix(session.vendor()));
}

asio::awaitable<std::optional<std::string>> TerminalSessionExecutor::not_ready(std::string session_id) {
    if (!m_device_prompt_only) co_return std::nullopt;
    auto session = m_terminals->find_for_agent(session_id);
    if (!session) co_return std::nullopt;  // run_command answers session-not-found
    // A session opened moments ago may not have shown its prompt yet.
    auto output = session->output().subscribe();
    auto shown = session->output().scrollback()->snapshot();
    if (session->kind() != TerminalKind::console || !shown.empty()) {
        (void)co_await agent::await_first_prompt(output, shown, session->opened_at(), agent::command_deadline,
                                                 agent::command_quiet_window);
        shown = session->output().scrollback()->snapshot();
    }
    if (at_device_prompt(session_id, *session, shown)) co_return std::nullopt;
    co_return agent::not_at_prompt_text();
}

asio::awaitable<std::expected<agent::Capture, agent::AgentError>> TerminalSessionExecutor::run_command(
    std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
    std::chrono::steady_clock::duration quiet) {
    if (agent::has_control_character(command)) co_return std::unexpected(agent::control_character_refusal());
    // Kept alive for the whole call even if the session is closed and removed.
    auto session = m_terminals->find_for_agent(session_id);
    if (!session) co_return std::unexpected(agent::AgentError::session_not_found(std::move(session_id)));
    // Subscribed before writing, so not even the echo is missed.
    auto output = session->output().subscribe();
    // A console line shows nothing until the device is spoken to: only one
    // that is printing (a device booting) is waited for.
    auto shown = session->output().scrollback()->snapshot();
    if (session->kind() != TerminalKind::console || !shown.empty())
        deadline = co_await agent::await_first_prompt(output, shown, session->opened_at(), deadline, quiet);
    // Checked again just before writing: the user may have typed meanwhile,
    // and a continuation prompt or a half-typed line would make the command
    // part of something else.
    if (m_device_prompt_only &&
        !at_device_prompt(session_id, *session, session->output().scrollback()->snapshot()))
        co_return std::unexpected(agent::AgentError::dispatcher(agent::not_at_prompt_text()));
    auto sent = co_await session->send_input(command + '\n');
    if (!sent) co_return std::unexpected(agent::AgentError::dispatcher("send_input failed: " + sent.error()));
    auto captured = co_await agent::capture_until_quiet(std::move(output), command, deadline, quiet);
    if (m_device_prompt_only)
        captured.at_prompt =
            at_device_prompt(session_id, *session, session->output().scrollback()->snapshot());
    co_return captured;
}

}  // namespace corvane::app
