#include "app/terminal/session_executor.hpp"

namespace corvane::app {

asio::awaitable<std::optional<core::inventory::Vendor>> TerminalSessionExecutor::vendor_for(
    std::string session_id) {
    auto session = co_await m_router.find(session_id);
    if (!session) co_return std::nullopt;
    co_return session->meta().vendor;
}

asio::awaitable<std::expected<agent::Capture, agent::AgentError>> TerminalSessionExecutor::run_command(
    std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
    std::chrono::steady_clock::duration quiet) {
    if (agent::has_control_character(command)) co_return std::unexpected(agent::control_character_refusal());
    // Kept alive for the whole call even if the session is closed and removed.
    auto session = co_await m_router.find(session_id);
    if (!session) co_return std::unexpected(agent::AgentError::session_not_found(std::move(session_id)));
    // Subscribed before writing, so not even the echo is missed.
    auto output = session->subscribe();
    // A console line shows nothing until the device is spoken to: only one
    // that is printing (a device booting) is waited for.
    const auto& meta = session->meta();
    auto shown = session->scrollback()->snapshot();
    if (meta.kind != TerminalKind::console || !shown.empty())
        deadline = co_await agent::await_first_prompt(output, shown, meta.opened_at, deadline, quiet);
    auto sent = co_await session->send_input(command + '\n');
    if (!sent) co_return std::unexpected(agent::AgentError::dispatcher("send_input failed: " + sent.error()));
    co_return co_await agent::capture_until_quiet(std::move(output), command, deadline, quiet);
}

}  // namespace corvane::app
