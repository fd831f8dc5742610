/*
 * Runs the exchange as a loop around one libssh call, which either gives a result or reports that
 * the server wants information. That request is copied out of the session and cleaned, then
 * answered from the stored password or by the user over a channel. The answers go back into the
 * session, where the next turn of the loop picks them up and sends them. The server's verdict is
 * returned as a value, a denial included; errors are kept for libssh failures, user rounds that
 * fail and servers that keep asking.
 */
#include "ssh/keyboard_interactive.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/try.hpp"

namespace corvane::ssh {

namespace {

constexpr int max_info_requests = 16;
// Checked only for rounds that go to the user: eight prompts pass, nine end the attempt. A round
// answered from the stored password is not held to it.
constexpr std::size_t max_prompts = 8;

struct InfoRequest {
    std::string name, instruction;
    std::vector<KbiPrompt> prompts;  // cleaned
};

// Valid only after SSH_AUTH_INFO and before the next ssh_userauth_kbdint. A null text becomes an
// empty string.
InfoRequest read_info_request(ssh_session s) {
    InfoRequest r;
    const char* name = ssh_userauth_kbdint_getname(s);
    const char* instruction = ssh_userauth_kbdint_getinstruction(s);
    r.name = sanitize_server_prompt(name ? name : "");
    r.instruction = sanitize_server_prompt(instruction ? instruction : "");
    const int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
        char echo = 0;
        const char* text = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
        // Prompt order must be kept, because set_answers matches answers to prompts by index.
        r.prompts.push_back({sanitize_server_prompt(text ? text : ""), echo != 0});
    }
    return r;
}

// Asks the user for one round; the answers or the auth_failed reason.
asio::awaitable<std::expected<std::vector<core::SecretString>, SshError>> ask_user_round(
    const KbiAsker& asker, const InfoRequest& round) {
    if (round.prompts.size() > max_prompts)
        co_return std::unexpected(SshError::auth_failed(
            asker.username, fmt::format("server asked for {} fields in one interactive round (max {})",
                                        round.prompts.size(), max_prompts)));
    auto [reply_tx, reply_rx] = rt::Oneshot<KbiAnswers>::channel();
    KbiPromptRequest request{asker.host,        asker.port,    asker.username,     round.name,
                             round.instruction, round.prompts, std::move(reply_tx)};
    auto sent = co_await asker.prompts.send(std::move(request));
    if (!sent)
        co_return std::unexpected(SshError::auth_failed(
            asker.username, "interactive authentication is unavailable in this context"));
    std::expected<KbiAnswers, rt::ChannelError> reply;
    {
        // The guard covers just the wait for the reply; the deadline runs again once this block
        // ends.
        auto guard = InteractionPauseGuard::enter(asker.pause);
        reply = co_await reply_rx.recv();
    }
    if (!reply || !reply->has_value())
        co_return std::unexpected(
            SshError::auth_failed(asker.username, "interactive authentication was cancelled"));
    auto answers = std::move(**reply);
    if (answers.size() != round.prompts.size())
        co_return std::unexpected(SshError::auth_failed(
            asker.username, fmt::format("interactive auth expected {} answer(s) but got {}",
                                        round.prompts.size(), answers.size())));
    co_return answers;
}

// Only stores the answers in the session. An empty list makes no calls and succeeds.
bool set_answers(ssh_session s, const std::vector<core::SecretString>& answers) {
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // libssh copies the answer.
        const std::string copy(answers[i].view());
        if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), copy.c_str()) < 0) return false;
    }
    return true;
}

SshError kbi_runtime_error(LibsshSession& session) {
    return SshError::other("keyboard-interactive auth runtime error: " + session.error_text());
}

}  // namespace

asio::awaitable<std::expected<int, SshError>> keyboard_interactive(
    LibsshSession& session, const KbiAsker& asker, const core::SecretString* stored_password) {
    ssh_session s = session.get();
    int answered = 0;
    for (;;) {
        // SSH_AUTH_AGAIN has to be passed, as drive would otherwise wait on SSH_AGAIN, a different
        // value.
        const int rc = co_await session.drive(
            [&] { return ssh_userauth_kbdint(s, asker.username.c_str(), nullptr); }, SSH_AUTH_AGAIN);
        if (rc == SSH_AUTH_ERROR) co_return std::unexpected(kbi_runtime_error(session));
        if (rc != SSH_AUTH_INFO) co_return rc;
        // The sixteenth request still passes, with answered at 15; the seventeenth ends the
        // exchange. Rounds without prompts count too.
        if (answered == max_info_requests)
            co_return std::unexpected(SshError::auth_failed(
                asker.username,
                stored_password ? std::string("keyboard-interactive exchange did not converge (server kept "
                                              "prompting)")
                                : fmt::format("server issued more than {} interactive auth rounds without a "
                                              "verdict",
                                              max_info_requests)));
        ++answered;
        const InfoRequest round = read_info_request(s);
        // A round without prompts is answered at once, with nothing.
        std::vector<core::SecretString> answers;
        // One prompt that asks for something else sends the whole round to the user, password
        // prompt included. all_of is true for an empty round, so with a stored password such a
        // round takes this branch.
        if (stored_password && std::ranges::all_of(round.prompts, asks_for_password)) {
            answers = kbi_password_responses(round.prompts, *stored_password);
        } else if (!round.prompts.empty()) {
            CO_TRY(auto asked, co_await ask_user_round(asker, round));
            answers = std::move(asked);
        }
        if (!set_answers(s, answers)) co_return std::unexpected(kbi_runtime_error(session));
    }
}

}  // namespace corvane::ssh
