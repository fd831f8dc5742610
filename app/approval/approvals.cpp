/*
 * Turns a request from a waiting coroutine into an interface event and carries the reply back. The
 * three request methods share ask(), which stores a one-shot sender in a pending table under a new
 * UUID, emits the event and suspends. The two respond commands share answer(), which takes the
 * entry out by id and sends the value that resumes the waiter. cancel_chat_approvals takes a
 * chat's entries out without sending, so their waiters resume empty-handed and report an error.
 * Removal from the table decides a race between reply and cancellation, since one entry can be
 * taken only once.
 */
#include "app/approval/approvals.hpp"

#include <array>

#include <fmt/format.h>

#include "app/ipc/record_args.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace corvane::app::approval {

namespace {

namespace rec = core::inventory::records;
using rec::Reader;
using rec::ValueRef;
using Kind = ProposeVerdict::Kind;

// Matched at the very start of the gate decision. The text behind it becomes the warning, so
// "unrestricted: abc" gives the warning "abc".
constexpr std::string_view unrestricted_prefix = "unrestricted: ";

// Inserts the entry before the event leaves, so an answer cannot come too
// early; waits for the answer or the withdrawal.
template <class Answer>
asio::awaitable<std::optional<Answer>> ask(const AppHandle& app, PendingMap<Answer>& map, std::string chat_id,
                                           std::string_view event, const Json& payload,
                                           const std::string& id) {
    // The receiver stays in this frame while the sender moves into the table, so destroying the
    // table entry closes the channel. The reference parameters stay valid across the suspension
    // because the callers co_await this call in the expression that passes them.
    auto [tx, rx] = rt::Oneshot<Answer>::channel();
    // The chat id is kept beside the sender because cancellation selects entries by chat, not by
    // request id.
    Pending<Answer> entry{std::move(chat_id), std::move(tx)};
    co_await map.insert(id, std::move(entry));
    app.emit(event, payload);
    auto answer = co_await rx.recv();
    // Nothing arrives when the sender was destroyed unsent. That is passed on as nullopt, and each
    // caller words its own error.
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
}

// Takes the entry out under the lock, then delivers.
template <class Answer>
asio::awaitable<std::expected<void, std::string>> answer(PendingMap<Answer>& map,
                                                         const std::string& request_id, Answer value,
                                                         std::string_view missing) {
    // From here the request is used up, even if the send below fails.
    std::optional<Pending<Answer>> entry = co_await map.take(request_id);
    if (!entry) co_return std::unexpected(fmt::format("{} {}", missing, request_id));
    // The send fails when the receiver no longer exists, for example because the waiting coroutine
    // was destroyed. The command then reports an error instead of a delivered answer.
    if (!entry->reply.send(std::move(value))) co_return std::unexpected(std::string("responder consumed"));
    co_return std::expected<void, std::string>{};
}

// Reads into a local struct with an optional regex, so that a missing regex can be told from an
// empty one, and fills the output only after the kind is recognised.
rec::Status read_verdict(Reader& reader, ValueRef value, ProposeVerdictWire& out) {
    struct Wire {
        std::string kind;
        std::optional<std::string> regex;
    };
    // The regex is not marked as kind is, because only one of the three kinds needs it. The branch
    // for that kind checks its presence.
    static constexpr std::array<rec::Field<Wire>, 2> fields{{
        {true, false, [](Reader& r, ValueRef v, Wire& w) { return rec::read_string(r, v, w.kind); }},
        {false, true, [](Reader& r, ValueRef v, Wire& w) { return rec::read_string(r, v, w.regex); }},
    }};
    static constexpr std::array<std::string_view, 2> names{"kind", "regex"};
    if (value.kind() != ValueRef::Kind::table)
        return reader.invalid_type(value, "internally tagged enum ProposeVerdictWire");
    Wire wire;
    if (auto s = rec::read_map_fields(reader, value, wire, fields, names, rec::UnknownKeys::skip); !s)
        return s;
    // Used only for the text of the unknown-variant error, so a new kind needs an entry here as
    // well as a branch below.
    static constexpr std::array<std::string_view, 3> kinds{"approve", "deny", "always_allow_regex"};
    if (wire.kind == "approve") {
        out.kind = Kind::approve;
    } else if (wire.kind == "deny") {
        // A regex sent along with approve or deny is read and then dropped: kind "deny" with regex
        // "x" leaves the output's regex empty.
        out.kind = Kind::deny;
    } else if (wire.kind == "always_allow_regex") {
        // Only absence is refused here. An empty string goes on to the pattern compiler in
        // respond_propose_command.
        if (!wire.regex) return std::unexpected(reader.at(value, rec::missing_field_text("regex")));
        out.kind = Kind::always_allow_regex;
        out.regex = std::move(*wire.regex);
    } else {
        return std::unexpected(reader.at(value, rec::unknown_variant_text(wire.kind, kinds)));
    }
    return {};
}

}  // namespace

// Also answers API-call approvals, since they wait in the same table.
asio::awaitable<std::expected<void, std::string>> respond_propose_command(
    std::shared_ptr<ApprovalState> state, ProposeCommandResponse args) {
    // Converted before any lookup: a bad pattern leaves the request waiting.
    ProposeVerdict verdict{args.verdict.kind, std::nullopt};
    // Approve and deny carry no pattern, so any regex text is ignored for them.
    if (verdict.kind == Kind::always_allow_regex) {
        auto pattern = policy::Pattern::compile(args.verdict.regex);
        if (!pattern) co_return std::unexpected("invalid regex: " + pattern.error());
        verdict.pattern = std::move(*pattern);
    }
    // The arguments are held by value in this coroutine's frame, which keeps the table and the
    // request id alive while answer() waits for the table.
    co_return co_await answer(*state->pending_approvals, args.request_id, std::move(verdict),
                              "no pending approval for");
}

// The text is passed on as it came, with no check for an empty answer.
asio::awaitable<std::expected<void, std::string>> respond_ask_user(std::shared_ptr<ApprovalState> state,
                                                                   AskUserResponseArgs args) {
    co_return co_await answer(*state->pending_questions, args.request_id, std::move(args.answer),
                              "no pending question for");
}

asio::awaitable<std::expected<ProposeVerdict, agent::AgentError>> UiApprovalChannel::request_command_approval(
    std::string chat_id, std::string session_id, std::string command, std::string gate_decision,
    bool allow_auto_approve) {
    const std::string id = core::new_uuid_v4();
    Json payload = Json::object();
    payload["request_id"] = id;
    // Copied, because the chat id is still needed for the pending entry below.
    payload["chat_id"] = chat_id;
    payload["session_id"] = std::move(session_id);
    payload["command"] = std::move(command);
    // Copied rather than moved, because the prefix test and the warning still read it.
    payload["gate_decision"] = gate_decision;
    const bool unrestricted = gate_decision.starts_with(unrestricted_prefix);
    payload["unrestricted"] = unrestricted;
    // The warning key exists only for unrestricted decisions. The prefix is 14 characters long, so
    // the warning starts at index 14.
    if (unrestricted) payload["warning"] = gate_decision.substr(unrestricted_prefix.size());
    payload["allow_auto_approve"] = allow_auto_approve;
    auto verdict =
        co_await ask(m_app, *m_approvals, std::move(chat_id), "propose-command:request", payload, id);
    // A withdrawal is an error and not a deny verdict, so the caller can tell a cancelled chat
    // from a user who refused.
    if (!verdict)
        co_return std::unexpected(
            agent::AgentError::dispatcher("propose-command modal closed before user replied (chat ended?)"));
    co_return std::move(*verdict);
}

asio::awaitable<std::expected<std::string, agent::AgentError>> UiApprovalChannel::request_user_input(
    std::string chat_id, std::string question) {
    const std::string id = core::new_uuid_v4();
    Json payload = Json::object();
    payload["request_id"] = id;
    payload["chat_id"] = chat_id;
    payload["question"] = std::move(question);
    // Questions wait in their own table, so a question's id given to respond_propose_command finds
    // nothing.
    auto text = co_await ask(m_app, *m_questions, std::move(chat_id), "ask-user:request", payload, id);
    if (!text)
        co_return std::unexpected(
            agent::AgentError::dispatcher("ask-user inline card closed before user replied (chat ended?)"));
    co_return std::move(*text);
}

// Works like the command approval but with its own event name, and the payload has no
// unrestricted, warning or allow_auto_approve keys.
asio::awaitable<std::expected<ProposeVerdict, agent::AgentError>>
UiApprovalChannel::request_api_call_approval(std::string chat_id, std::string session_id, std::string path,
                                             std::string gate_decision) {
    const std::string id = core::new_uuid_v4();
    Json payload = Json::object();
    payload["request_id"] = id;
    payload["chat_id"] = chat_id;
    payload["session_id"] = std::move(session_id);
    payload["path"] = std::move(path);
    payload["gate_decision"] = std::move(gate_decision);
    auto verdict =
        co_await ask(m_app, *m_approvals, std::move(chat_id), "propose-api-call:request", payload, id);
    if (!verdict)
        co_return std::unexpected(
            agent::AgentError::dispatcher("propose-api-call modal closed before user replied (chat ended?)"));
    co_return std::move(*verdict);
}

// With nothing pending for the chat it does nothing visible. A reply that arrives after its entry
// was taken gets the "no pending" error.
asio::awaitable<void> cancel_chat_approvals(std::shared_ptr<ApprovalState> state, AppHandle app,
                                            std::string chat_id) {
    // Dropping the senders, after the tables' locks, wakes the waiting dispatchers.
    const auto of_chat = [&chat_id](const auto& entry) { return entry.chat_id == chat_id; };
    auto approvals = co_await state->pending_approvals->take_all(of_chat);
    auto questions = co_await state->pending_questions->take_all(of_chat);
    std::vector<std::string> withdrawn;
    // The ids are copied out first, because clearing the map below destroys its entries and they
    // are still needed for the events.
    for (auto& [id, entry] : approvals) withdrawn.push_back(id);
    questions.clear();
    approvals.clear();
    // Only approvals are announced, API calls included, under the one cancel event. Withdrawn
    // questions get no event.
    for (const auto& id : withdrawn) {
        CORVANE_LOG_INFO("app::approval", "approval request withdrawn: the turn was cancelled",
                         field("chat_id", chat_id), field("request_id", id));
        Json payload = Json::object();
        payload["request_id"] = id;
        payload["chat_id"] = chat_id;
        app.emit("propose-command:cancel", payload);
    }
}

// The nested verdict is read by read_verdict through the same reader, so a bad verdict fails the
// whole read and no command runs on half an answer.
std::expected<ProposeCommandResponse, std::string> ProposeCommandResponse::read_json(const JsonInput& value) {
    static constexpr std::array<rec::Field<ProposeCommandResponse>, 2> fields{{
        {true, false,
         [](Reader& r, ValueRef v, ProposeCommandResponse& a) {
             return rec::read_string(r, v, a.request_id);
         }},
        {true, false,
         [](Reader& r, ValueRef v, ProposeCommandResponse& a) { return read_verdict(r, v, a.verdict); }},
    }};
    static constexpr std::array<std::string_view, 2> names{"request_id", "verdict"};
    // The "2 elements" text repeats the size of the field table, so the two have to change
    // together.
    return record_args::read(value, fields, names, "struct ProposeCommandResponse",
                             "struct ProposeCommandResponse with 2 elements");
}

std::expected<AskUserResponseArgs, std::string> AskUserResponseArgs::read_json(const JsonInput& value) {
    static constexpr std::array<rec::Field<AskUserResponseArgs>, 2> fields{{
        {true, false,
         [](Reader& r, ValueRef v, AskUserResponseArgs& a) { return rec::read_string(r, v, a.request_id); }},
        {true, false,
         [](Reader& r, ValueRef v, AskUserResponseArgs& a) { return rec::read_string(r, v, a.answer); }},
    }};
    static constexpr std::array<std::string_view, 2> names{"request_id", "answer"};
    return record_args::read(value, fields, names, "struct AskUserResponseArgs",
                             "struct AskUserResponseArgs with 2 elements");
}

// The extractors are listed in the order of the handlers' parameters: the state first, then the
// record parsed by its read_json.
void add_approval_commands(std::vector<Command>& c) {
    c.push_back(command<Mode::async>("respond_propose_command", &respond_propose_command,
                                     state<ApprovalState>("state"), arg<ProposeCommandResponse>("args")));
    c.push_back(command<Mode::async>("respond_ask_user", &respond_ask_user, state<ApprovalState>("state"),
                                     arg<AskUserResponseArgs>("args")));
}

}  // namespace corvane::app::approval
