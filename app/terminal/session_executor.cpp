#include "app/terminal/session_executor.hpp"

#include "app/console/console_executor.hpp"
#include "app/ssh/ssh_executor.hpp"

namespace corvane::app {

UnifiedSessionExecutor::UnifiedSessionExecutor(std::shared_ptr<SshState> ssh,
                                               std::shared_ptr<console::ConsoleState> consoles)
    : m_ssh(std::make_shared<SshSessionExecutor>(std::move(ssh))),
      m_consoles(std::make_shared<console::ConsoleSessionExecutor>(std::move(consoles))) {
}

asio::awaitable<std::optional<core::inventory::Vendor>> UnifiedSessionExecutor::vendor_for(
    std::string session_id) {
    if (auto vendor = co_await m_ssh->vendor_for(session_id)) co_return vendor;
    co_return co_await m_consoles->vendor_for(std::move(session_id));
}

asio::awaitable<std::expected<agent::Capture, agent::AgentError>> UnifiedSessionExecutor::run_command(
    std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
    std::chrono::steady_clock::duration quiet) {
    auto ssh = co_await m_ssh->run_command(session_id, command, deadline, quiet);
    if (ssh || ssh.error().kind() != agent::AgentErrorKind::SessionNotFound) co_return ssh;
    co_return co_await m_consoles->run_command(std::move(session_id), std::move(command), deadline, quiet);
}

}  // namespace corvane::app
