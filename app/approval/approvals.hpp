#pragma once

// The path between the agent's dispatcher and the user: a proposal or a
// question becomes an event with a fresh request id, the interface answers
// with a command naming that id, and the waiting dispatcher receives the
// answer through a one-shot channel.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/error.hpp"
#include "app/ipc/dispatch.hpp"
#include "app/ipc/pending_table.hpp"
#include "policy/pattern.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"

namespace corvane::app::approval {

struct ProposeVerdict {
    enum class Kind : std::uint8_t { approve, deny, always_allow_regex };
    Kind kind = Kind::deny;
    // Set for always_allow_regex.
    std::optional<policy::Pattern> pattern;
};

template <class Answer>
struct Pending {
    std::string chat_id;
    typename rt::Oneshot<Answer>::Sender reply;
};

// Keyed by request id.
template <class Answer>
using PendingMap = PendingTable<std::string, Pending<Answer>>;

// The sessions whose last agent command has not been seen back at the
// device's prompt (still running, fallen silent, past its deadline or
// cancelled): the program may still be running and would read the next
// command as its input. Shared by every chat.
struct UnfinishedCommands {
    std::mutex mutex;
    std::set<std::string> sessions;  // real session ids
};

// The command of a chat that was sent to a device and has not come back yet;
// a cancelled turn records it in the chat's history from here.
struct CommandInFlight {
    std::mutex mutex;
    std::optional<std::string> note;
};

// One per run of the application; nothing is persisted.
struct ApprovalState {
    static constexpr std::string_view state_name = "ApprovalState";
    // Command and API-call approvals share this map.
    std::shared_ptr<PendingMap<ProposeVerdict>> pending_approvals =
        std::make_shared<PendingMap<ProposeVerdict>>();
    std::shared_ptr<PendingMap<std::string>> pending_questions = std::make_shared<PendingMap<std::string>>();
    std::shared_ptr<UnfinishedCommands> unfinished_commands = std::make_shared<UnfinishedCommands>();
};

// The asking side. Each call waits, without a time limit, for the answer or
// the withdrawal of its request.
class ApprovalChannel {
public:
    virtual ~ApprovalChannel() = default;
    virtual asio::awaitable<std::expected<ProposeVerdict, agent::AgentError>> request_command_approval(
        std::string chat_id, std::string session_id, std::string command, std::string gate_decision,
        bool allow_auto_approve) = 0;
    virtual asio::awaitable<std::expected<std::string, agent::AgentError>> request_user_input(
        std::string chat_id, std::string question) = 0;
    virtual asio::awaitable<std::expected<ProposeVerdict, agent::AgentError>> request_api_call_approval(
        std::string chat_id, std::string session_id, std::string path, std::string gate_decision) = 0;
};

class UiApprovalChannel final : public ApprovalChannel {
public:
    UiApprovalChannel(AppHandle app, const ApprovalState& state)
        : m_app(std::move(app)), m_approvals(state.pending_approvals), m_questions(state.pending_questions) {}

    asio::awaitable<std::expected<ProposeVerdict, agent::AgentError>> request_command_approval(
        std::string chat_id, std::string session_id, std::string command, std::string gate_decision,
        bool allow_auto_approve) override;
    asio::awaitable<std::expected<std::string, agent::AgentError>> request_user_input(
        std::string chat_id, std::string question) override;
    asio::awaitable<std::expected<ProposeVerdict, agent::AgentError>> request_api_call_approval(
        std::string chat_id, std::string session_id, std::string path, std::string gate_decision) override;

private:
    AppHandle m_app;
    std::shared_ptr<PendingMap<ProposeVerdict>> m_approvals;
    std::shared_ptr<PendingMap<std::string>> m_questions;
};

// Withdraws every pending request of the chat: the waiting dispatchers wake
// with their "closed before user replied" errors, and each withdrawn approval
// gets one "propose-command:cancel" event.
asio::awaitable<void> cancel_chat_approvals(std::shared_ptr<ApprovalState> state, AppHandle app,
                                            std::string chat_id);

// The verdict as the interface sends it; the pattern is compiled by the answer
// command, so that a bad one is reported without touching the request.
struct ProposeVerdictWire {
    ProposeVerdict::Kind kind = ProposeVerdict::Kind::deny;
    std::string regex;
};

struct ProposeCommandResponse {
    static constexpr std::string_view kind_name = "ProposeCommandResponse";
    std::string request_id;
    ProposeVerdictWire verdict;
    static std::expected<ProposeCommandResponse, std::string> read_json(const JsonInput& value);
};

struct AskUserResponseArgs {
    static constexpr std::string_view kind_name = "AskUserResponseArgs";
    std::string request_id;
    std::string answer;
    static std::expected<AskUserResponseArgs, std::string> read_json(const JsonInput& value);
};

// The answers; each consumes its request, so a second answer finds nothing.
asio::awaitable<std::expected<void, std::string>> respond_propose_command(
    std::shared_ptr<ApprovalState> state, ProposeCommandResponse args);
asio::awaitable<std::expected<void, std::string>> respond_ask_user(std::shared_ptr<ApprovalState> state,
                                                                   AskUserResponseArgs args);

void add_approval_commands(std::vector<Command>& c);

}  // namespace corvane::app::approval
