#pragma once

// The user's side of a connection attempt's questions: bridges that turn the
// engine's host-key and keyboard-interactive requests into interface events,
// and the commands that carry the answers back.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/ipc/dispatch.hpp"
#include "app/ssh/ssh_state.hpp"
#include "core/secret_string.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace corvane::app {

struct AppState;

// Both bridges store the reply before they emit, so an immediate answer finds it.
rt::Task<void> spawn_tofu_bridge(const asio::any_io_executor& executor, AppHandle app,
                                 rt::Mpsc<ssh::HostKeyConfirmRequest>::Receiver requests,
                                 std::shared_ptr<HostKeyQuestions> questions);
rt::Task<void> spawn_kbi_bridge(const asio::any_io_executor& executor, AppHandle app,
                                rt::Mpsc<ssh::KbiPromptRequest>::Receiver requests,
                                std::shared_ptr<PendingTable<HostPort, PendingKbi>> pending);

struct VerifyHostKeyArgs {
    static constexpr std::string_view kind_name = "VerifyHostKeyArgs";
    std::string host;
    std::uint16_t port = 0;
    bool trust = false;
    // The key the user was shown; when given it must be the pending question's.
    std::optional<std::string> fingerprint;
    static std::expected<VerifyHostKeyArgs, std::string> read_json(const JsonInput& value);
};

struct SubmitKbiAnswersArgs {
    static constexpr std::string_view kind_name = "SubmitKbiAnswersArgs";
    std::string host;
    std::uint16_t port = 0;
    std::vector<core::SecretString> answers;
    static std::expected<SubmitKbiAnswersArgs, std::string> read_json(const JsonInput& value);
};

struct CancelKbiArgs {
    static constexpr std::string_view kind_name = "CancelKbiArgs";
    std::string host;
    std::uint16_t port = 0;
    static std::expected<CancelKbiArgs, std::string> read_json(const JsonInput& value);
};

asio::awaitable<std::expected<void, std::string>> verify_host_key(const SshState& ssh,
                                                                  VerifyHostKeyArgs args);
asio::awaitable<std::expected<void, std::string>> submit_kbi_answers(const SshState& ssh,
                                                                     SubmitKbiAnswersArgs args);
asio::awaitable<std::expected<void, std::string>> cancel_kbi(const SshState& ssh, CancelKbiArgs args);

}  // namespace corvane::app
