/*
 * Exposes the answers to host-key, keyboard-interactive and weak-crypto questions as named
 * asynchronous commands. Each handler receives the shared SSH state and its decoded arguments, and
 * awaits the function that does the work. add_ssh_commands ties each name to its handler and to
 * the sources of its parameters.
 */
#include "app/ssh/ssh_commands.hpp"

#include "app/ssh/connect.hpp"
#include "app/ssh/prompts.hpp"

namespace corvane::app {

namespace {

using Reply = asio::awaitable<std::expected<void, std::string>>;

// Taking the pointer by value keeps the state alive in this coroutine's frame while the awaited
// call holds only a reference to it.
Reply verify_host_key_command(std::shared_ptr<SshState> ssh, VerifyHostKeyArgs args) {
    co_return co_await verify_host_key(*ssh, std::move(args));
}

Reply submit_kbi_answers_command(std::shared_ptr<SshState> ssh, SubmitKbiAnswersArgs args) {
    co_return co_await submit_kbi_answers(*ssh, std::move(args));
}

Reply cancel_kbi_command(std::shared_ptr<SshState> ssh, CancelKbiArgs args) {
    co_return co_await cancel_kbi(*ssh, std::move(args));
}

Reply weak_crypto_decision_command(std::shared_ptr<SshState> ssh, WeakCryptoDecisionArgs args) {
    co_return co_await weak_crypto_decision(*ssh, std::move(args));
}

}  // namespace

void add_ssh_commands(std::vector<Command>& c) {
    // The state and argument bindings follow the order of the handler's parameters.
    c.push_back(command<Mode::async>("verify_host_key", &verify_host_key_command, state<SshState>("ssh"),
                                     arg<VerifyHostKeyArgs>("args")));
    c.push_back(command<Mode::async>("submit_kbi_answers", &submit_kbi_answers_command,
                                     state<SshState>("ssh"), arg<SubmitKbiAnswersArgs>("args")));
    c.push_back(command<Mode::async>("cancel_kbi", &cancel_kbi_command, state<SshState>("ssh"),
                                     arg<CancelKbiArgs>("args")));
    c.push_back(command<Mode::async>("weak_crypto_decision", &weak_crypto_decision_command,
                                     state<SshState>("ssh"), arg<WeakCryptoDecisionArgs>("args")));
}

}  // namespace corvane::app
