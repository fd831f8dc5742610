/*
 * Runs a command in a live SSH session and captures what it prints, and tells a session's vendor.
 * A run subscribes to the output, waits for the first prompt, sends the command and then collects
 * the output under a deadline and a quiet period.
 */
#include "app/ssh/ssh_executor.hpp"

#include "app/ssh/ssh_state.hpp"

namespace corvane::app {

asio::awaitable<std::optional<core::inventory::Vendor>> SshSessionExecutor::vendor_for(
    std::string session_id) {
    auto session = co_await m_ssh->find_session(session_id);
    if (!session) co_return std::nullopt;
    co_return session->meta().vendor;
}

asio::awaitable<std::expected<agent::Capture, agent::AgentError>> SshSessionExecutor::run_command(
    std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
    std::chrono::steady_clock::duration quiet) {
    // Tested before the lookup, so a refused command touches no session.
    if (agent::has_control_character(command)) co_return std::unexpected(agent::control_character_refusal());
    // Kept alive for the whole call even if the session is closed and removed.
    auto session = co_await m_ssh->find_session(session_id);
    if (!session) co_return std::unexpected(agent::AgentError::session_not_found(std::move(session_id)));
    // Subscribed before writing, so not even the echo is missed.
    auto output = session->subscribe();
    // The wait hands back the deadline that the capture below uses in place of the caller's.
    deadline = co_await agent::await_first_prompt(output, session->scrollback()->snapshot(),
                                                  session->meta().opened_at, deadline, quiet);
    // The newline submits the line to the remote shell; the capture is given the command without
    // it.
    auto sent = co_await session->send_input(std::make_shared<const std::string>(command + '\n'));
    if (!sent)
        co_return std::unexpected(
            agent::AgentError::dispatcher("send_input failed: " + sent.error().message()));
    co_return co_await agent::capture_until_quiet(std::move(output), command, deadline, quiet);
}

}  // namespace corvane::app
