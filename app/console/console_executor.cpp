/*
 * Lets the agent work on an open console: it looks the session up by id, sends one line and
 * returns what the device prints until it falls quiet or the deadline passes. An unknown id gives
 * no vendor in vendor_for and an error in run_command.
 */
#include "app/console/console_executor.hpp"

#include "app/console/console.hpp"

namespace corvane::app {

namespace console {

namespace {

asio::awaitable<std::shared_ptr<corvane::console::Session>> find(ConsoleState& consoles,
                                                                 const std::string& id) {
    auto guard = co_await consoles.mutex.lock();
    auto it = consoles.sessions.find(id);
    co_return it == consoles.sessions.end() ? nullptr : it->second.session;
}

}  // namespace

asio::awaitable<std::optional<core::inventory::Vendor>> ConsoleSessionExecutor::vendor_for(
    std::string session_id) {
    auto session = co_await find(*m_consoles, session_id);
    if (!session) co_return std::nullopt;
    co_return session->meta().vendor;
}

asio::awaitable<std::expected<agent::Capture, agent::AgentError>> ConsoleSessionExecutor::run_command(
    std::string session_id, std::string command, std::chrono::steady_clock::duration deadline,
    std::chrono::steady_clock::duration quiet) {
    // Checked before anything is sent: a line break inside the text would make the device see more
    // than one command. The only one sent is the '\n' added below.
    if (agent::has_control_character(command)) co_return std::unexpected(agent::control_character_refusal());
    auto session = co_await find(*m_consoles, session_id);
    if (!session) co_return std::unexpected(agent::AgentError::session_not_found(std::move(session_id)));
    // Subscribed before the command goes out, so that a fast answer is not missed.
    auto output = session->subscribe();
    // A console line shows nothing until the device is spoken to: only one
    // that is printing (a device booting) is waited for.
    if (auto shown = session->scrollback()->snapshot(); !shown.empty())
        deadline =
            co_await agent::await_first_prompt(output, shown, session->meta().opened_at, deadline, quiet);
    auto sent = co_await session->send_input(command + '\n');
    if (!sent)
        co_return std::unexpected(
            agent::AgentError::dispatcher("send_input failed: " + sent.error().message()));
    // The capture takes over the same subscription and uses the deadline as the prompt wait left
    // it.
    co_return co_await agent::capture_until_quiet(std::move(output), command, deadline, quiet);
}

}  // namespace console

}  // namespace corvane::app
