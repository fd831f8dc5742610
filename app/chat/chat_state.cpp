/*
 * Holds the open chats in memory and runs their turns. send_message records the user's text,
 * builds tools, conversation and model client for one turn, and starts the agent loop; drive_loop
 * then reads the loop's events, passes them to the interface and writes results into the chat.
 * Sessions are guarded by m_lock, which is released before disk work, so code that takes it again
 * must look the chat up anew. Ending a turn takes two steps: aborting the task that reads events
 * and notifying the loop, which runs apart from it. persist_chat_now writes a snapshot of the chat
 * whenever history is enabled.
 */
#include "app/chat/chat_state.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "agent/dispatcher_impl.hpp"
#include "agent/llm/ollama.hpp"
#include "agent/text.hpp"
#include "agent/tool_schemas.hpp"
#include "agent/tools.hpp"
#include "app/app_state.hpp"
#include "app/chat/history.hpp"
#include "app/chat/snippet.hpp"
#include "app/settings/local_models.hpp"
#include "app/settings/resolvers.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "policy/engine.hpp"
#include "redact/filter.hpp"
#include "rt/blocking.hpp"

namespace corvane::app::chat {

namespace {

constexpr std::string_view not_found = "chat not found";

Json usage_wire(const agent::llm::TokenUsage& u) {
    Json j = Json::object();
    j["input_uncached"] = u.input_uncached;
    j["input_cache_write"] = u.input_cache_write;
    j["input_cache_read"] = u.input_cache_read;
    j["output"] = u.output;
    return j;
}

// The number is the count of rounds and is non-zero only for a checkpoint. The last branch takes
// whatever is not named above it, so a new stop reason would be shown as a provider error until it
// gets a branch.
std::pair<std::string_view, std::uint32_t> stop_text(const agent::StopReason& reason) {
    return std::visit(
        [](const auto& r) -> std::pair<std::string_view, std::uint32_t> {
            using T = std::decay_t<decltype(r)>;
            namespace s = agent::stop_reason;
            if constexpr (std::is_same_v<T, s::EndTurn>)
                return {"end_turn", 0};
            else if constexpr (std::is_same_v<T, s::Checkpoint>)
                return {"checkpoint", r.rounds};
            else if constexpr (std::is_same_v<T, s::StreamTimeout>)
                return {"stream_timeout", 0};
            else if constexpr (std::is_same_v<T, s::UserAborted>)
                return {"user_aborted", 0};
            else
                return {"provider_error", 0};
        },
        reason);
}

// The output and error flag recorded for a finished call.
std::pair<std::string, bool> outcome_output(const agent::ToolOutcome& outcome) {
    // A bare string is the dispatcher's error text and counts as an error. Among real results only
    // a proposed command that was not executed is flagged; the others count as successes.
    if (const auto* text = std::get_if<std::string>(&outcome)) return {*text, true};
    const auto& result = std::get<agent::ToolResult>(outcome);
    bool flagged = false;
    if (const auto* proposed = std::get_if<agent::tool_result::ProposeCommand>(&result))
        flagged = !proposed->executed;
    return {agent::write_tool_result(result), flagged};
}

// A turn stopped while its command ran on a device: the history says the
// command was sent, with what the model asked for. Called under the lock.
void record_interrupted_call(ChatSession& session) {
    // Both the call and the note are taken out even when one of them is missing, so neither can be
    // attached to a later call. A record is made only when both exist. The note has a mutex of its
    // own, taken here inside the chat lock.
    auto pending = std::exchange(session.pending_call, std::nullopt);
    std::optional<std::string> note;
    {
        std::lock_guard lock(session.in_flight->mutex);
        note = std::exchange(session.in_flight->note, std::nullopt);
    }
    if (!pending || !note) return;
    pending->output = std::move(*note);
    pending->is_error = true;
    session.messages.push_back(std::move(*pending));
}

// Without an engine the list is empty, and a vendor that has no summary is left out.
agent::PolicyList collect_policy_summaries(const policy::PolicyEngine* engine) {
    agent::PolicyList out;
    if (!engine) return out;
    for (const auto& vendor : engine->vendors())
        if (auto summary = engine->summary(vendor)) out.emplace_back(vendor, std::move(*summary));
    return out;
}

// config.toml is read on the blocking pool, never on a runtime worker.
asio::awaitable<std::expected<settings::AgentChatFeature, std::string>> read_chat_history_setting() {
    co_return co_await rt::spawn_blocking(&settings::resolve_chat_history);
}

// Stands in for a missing session source, so the turn code can use its source without testing for
// null.
class NoSessions final : public agent::ScrollbackSource {
public:
    std::optional<agent::ScrollbackSnapshot> snapshot(std::string_view) const override {
        return std::nullopt;
    }
    std::vector<agent::SessionMeta> list() const override { return {}; }
};

}  // namespace

// An error outcome carries no tool type, hence the placeholder. drive_loop prefers the name from
// the pending call and falls back on this one when no call matches.
std::string_view tool_name_for(const agent::ToolOutcome& outcome) {
    if (const auto* result = std::get_if<agent::ToolResult>(&outcome)) return agent::tool_name(*result);
    return "(error)";
}

namespace {

// Provider wires take tool names of letters, digits, "_" and "-" only; a
// record from an older history may name "(error)".
std::string replayable_name(const std::string& name) {
    // Empty names and names over 64 bytes fail too. "(error)" fails on its parentheses and is sent
    // as "unknown_tool", so one old record does not get the whole conversation refused.
    const bool valid =
        !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-';
        });
    return valid ? name : std::string("unknown_tool");
}

}  // namespace

// Turns the stored history into what the model is sent. A tool record becomes two messages, the
// call and its result under the same id, because providers expect them as a pair. A history of
// user text, tool record and answer thus yields four messages, so the reserve below is only a
// lower bound.
std::vector<agent::Message> replay(const std::vector<ChatMessage>& messages) {
    std::vector<agent::Message> out;
    out.reserve(messages.size());
    for (const auto& m : messages) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, chat_message::User>) {
                    out.emplace_back(agent::conversation_message::User{v.text});
                } else if constexpr (std::is_same_v<T, chat_message::Assistant>) {
                    out.emplace_back(agent::conversation_message::Assistant{v.text});
                } else {
                    // A record whose call was not known has null input, while a tool call needs an
                    // object. Otherwise the value changes JSON type by way of text, and the
                    // replace handler keeps invalid UTF-8 from throwing.
                    Json input =
                        v.input.is_null()
                            ? Json::object()
                            : Json::parse(v.input.dump(-1, ' ', false, JsonInput::error_handler_t::replace));
                    out.emplace_back(agent::conversation_message::AssistantWithTools{
                        std::nullopt,
                        {agent::llm::ToolUseBlock{v.id, replayable_name(v.name), std::move(input)}}});
                    out.emplace_back(agent::conversation_message::ToolResult{v.id, v.output, v.is_error});
                }
            },
            m);
    }
    return out;
}

// The state has to be owned by a shared_ptr from the start: send_message calls shared_from_this to
// keep it alive in background work. An empty session factory is replaced by one that offers no
// sessions.
std::shared_ptr<ChatState> ChatState::with_factory(std::unique_ptr<LlmClientFactory> factory,
                                                   SessionSourceFactory sessions) {
    if (!sessions) sessions = [] { return std::make_shared<const NoSessions>(); };
    return std::shared_ptr<ChatState>(new ChatState(std::move(factory), std::move(sessions)));
}

// A turn copies this pointer and the capture source under the same mutex when it starts, so a
// change applies from the next turn on.
void ChatState::set_approvals(std::shared_ptr<ChatApprovals> approvals) {
    std::lock_guard lock(m_approvals_mutex);
    m_approvals = std::move(approvals);
}

void ChatState::set_captures(std::shared_ptr<const agent::CaptureSource> captures) {
    std::lock_guard lock(m_approvals_mutex);
    m_captures = std::move(captures);
}

// The pointer is copied and the mutex released before the wait, since a std::mutex must not stay
// locked while a coroutine is suspended and may resume on another thread. The id is a reference,
// so the caller has to await this directly and keep the string alive.
asio::awaitable<void> ChatState::withdraw_approvals(AppHandle& app, const std::string& chat_id) {
    std::shared_ptr<ChatApprovals> approvals;
    {
        std::lock_guard lock(m_approvals_mutex);
        approvals = m_approvals;
    }
    if (approvals) co_await approvals->cancel_chat_approvals(app, chat_id);
}

// The chat exists in memory alone until something calls persist_chat_now for it.
asio::awaitable<std::string> ChatState::create(std::string model) {
    std::string id = core::new_uuid_v4();
    auto guard = co_await m_lock.lock();
    ChatSession session;
    session.model = std::move(model);
    session.sort_time = now_seconds();
    m_sessions.emplace(id, std::move(session));
    co_return id;
}

// The caller must hold m_lock. Rows run from the lowest sort time to the highest, and equal times,
// which are likely at a resolution of seconds, are ordered by id so that the list does not shuffle
// between calls.
std::vector<ChatListEntry> ChatState::list_entries() const {
    std::vector<std::pair<std::uint64_t, ChatListEntry>> rows;
    rows.reserve(m_sessions.size());
    for (const auto& [id, s] : m_sessions) rows.push_back({s.sort_time, {id, s.model}});
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second.chat_id < b.second.chat_id;
    });
    std::vector<ChatListEntry> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.second));
    return out;
}

// The caller must hold m_lock. A chat already open wins over its saved copy, which may be older
// than what is in memory.
void ChatState::restore_sessions(std::vector<RestoredChat> chats) {
    for (auto& chat : chats) {
        if (m_sessions.contains(chat.chat_id)) continue;
        ChatSession session;
        session.messages = std::move(chat.messages);
        session.model = std::move(chat.model);
        session.sort_time = chat.saved_at;
        m_sessions.emplace(std::move(chat.chat_id), std::move(session));
    }
}

// Loads saved chats at most once. The two locks nest in one order, m_restore_lock outside and
// m_lock inside, and m_lock is free during the disk read so open chats keep working.
asio::awaitable<void> ChatState::ensure_restored() {
    auto setting = co_await read_chat_history_setting();
    if (!setting) {
        CORVANE_LOG_WARN("app::chat", "chat history misconfigured; restore skipped",
                         field("error", setting.error()));
        co_return;
    }
    // Returns without setting m_restored, as does the misconfigured case above, so a later listing
    // tries again once the setting allows it.
    if (!setting->enabled) co_return;
    // Held through the restore, so a second first caller waits for it.
    auto once = co_await m_restore_lock.lock();
    if (m_restored) co_return;
    std::size_t open = 0;
    {
        auto guard = co_await m_lock.lock();
        open = m_sessions.size();
    }
    // This test also protects the subtraction below, which is unsigned and would wrap to a huge
    // cap if more chats were open than the limit.
    if (open >= max_open_chats) {
        m_restored = true;
        co_return;
    }
    const std::size_t cap = max_open_chats - open;
    std::vector<RestoredChat> chats;
    try {
        auto work = [folder = setting->dir, cap] { return load_all(folder, cap); };
        chats = co_await rt::spawn_blocking(std::move(work));
    } catch (const std::exception&) {
        // A load that throws counts as no saved chats. m_restored is still set afterwards, so the
        // load is not repeated on each listing.
        chats.clear();
    }
    if (!chats.empty()) {
        auto guard = co_await m_lock.lock();
        restore_sessions(std::move(chats));
    }
    m_restored = true;
}

asio::awaitable<Json> ChatState::list() {
    co_await ensure_restored();
    std::vector<ChatListEntry> rows;
    {
        auto guard = co_await m_lock.lock();
        rows = list_entries();
    }
    Json out = Json::array();
    for (auto& r : rows) {
        Json row = Json::object();
        row["chat_id"] = std::move(r.chat_id);
        row["model"] = std::move(r.model);
        out.push_back(std::move(row));
    }
    co_return out;
}

// The history is copied under the lock and converted after it, so a long chat does not hold up the
// others.
asio::awaitable<std::expected<Json, std::string>> ChatState::messages(std::string chat_id) {
    std::vector<ChatMessage> copy;
    {
        auto guard = co_await m_lock.lock();
        auto it = m_sessions.find(chat_id);
        if (it == m_sessions.end()) co_return std::unexpected(std::string(not_found));
        copy = it->second.messages;
    }
    Json out = Json::array();
    for (const auto& m : copy) out.push_back(to_json(m));
    co_return out;
}

asio::awaitable<std::expected<void, std::string>> ChatState::set_model(std::string chat_id,
                                                                       std::string model) {
    {
        auto guard = co_await m_lock.lock();
        auto it = m_sessions.find(chat_id);
        if (it == m_sessions.end()) co_return std::unexpected(std::string(not_found));
        it->second.model = std::move(model);
    }
    // Called after the block that holds m_lock has ended, because persist_chat_now takes that lock
    // itself. A turn already running keeps the model it started with.
    co_await persist_chat_now(chat_id);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> ChatState::set_scope(
    std::string chat_id, std::optional<std::vector<std::string>> ids) {
    auto guard = co_await m_lock.lock();
    auto it = m_sessions.find(chat_id);
    if (it == m_sessions.end()) co_return std::unexpected(std::string(not_found));
    // Copies of a scope share their contents, so the change also reaches a turn that is running.
    // No list opens every device; an empty list closes them all.
    it->second.scope.set(std::move(ids));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> ChatState::set_auto_approve_gets(std::string chat_id,
                                                                                   bool enabled) {
    auto guard = co_await m_lock.lock();
    auto it = m_sessions.find(chat_id);
    if (it == m_sessions.end()) co_return std::unexpected(std::string(not_found));
    // The flag is shared with the turn's dispatcher by pointer and set in place; replacing the
    // pointer would leave a running turn with the old value.
    it->second.auto_approve_gets->store(enabled);
    co_return std::expected<void, std::string>{};
}

// Stops the turn but keeps the chat. The user's messages and finished tool records stay, and the
// chat is written again so that the file agrees with memory.
asio::awaitable<std::expected<void, std::string>> ChatState::cancel(AppHandle& app, std::string chat_id) {
    std::shared_ptr<agent::CancelNotifier> notifier;
    {
        auto guard = co_await m_lock.lock();
        auto it = m_sessions.find(chat_id);
        if (it == m_sessions.end()) co_return std::unexpected(std::string(not_found));
        // Taking the task out and recording the interrupted call happen under one hold of the
        // lock, so a concurrent send sees either the running turn or the completed record, not a
        // state in between.
        auto task = std::exchange(it->second.task, rt::Task<void>{});
        task.abort();
        notifier = it->second.cancel;
        record_interrupted_call(it->second);
    }
    // The notifier is held by its own pointer, so it can be signalled after the lock is released
    // even if the chat is destroyed meanwhile. It is not replaced here; the next send installs a
    // fresh one.
    notifier->notify();
    CORVANE_LOG_INFO("app::chat", "turn cancelled by the user", field("chat_id", chat_id));
    co_await withdraw_approvals(app, chat_id);
    co_await persist_chat_now(chat_id);
    co_return std::expected<void, std::string>{};
}

// Closes the chat for good, in memory and on disk. An unknown id is no error, and a failed file
// delete is logged without being returned.
asio::awaitable<void> ChatState::destroy(AppHandle& app, std::string chat_id) {
    co_await withdraw_approvals(app, chat_id);
    {
        auto guard = co_await m_lock.lock();
        if (auto it = m_sessions.find(chat_id); it != m_sessions.end()) {
            it->second.task.abort();
            // The loop runs in a task of its own; without the signal it would
            // go on calling the model and tools for a chat nobody sees.
            it->second.cancel->notify();
            m_sessions.erase(it);
        }
    }
    // The enabled flag is deliberately not consulted here: a chat saved while history was on still
    // has a file after it is turned off.
    auto setting = co_await read_chat_history_setting();
    if (!setting) {
        CORVANE_LOG_WARN("app::chat", "chat history misconfigured; close-time delete skipped",
                         field("chat_id", chat_id), field("error", setting.error()));
        co_return;
    }
    try {
        auto work = [folder = setting->dir, chat_id] { return delete_chat(folder, chat_id); };
        auto deleted = co_await rt::spawn_blocking(std::move(work));
        if (!deleted)
            CORVANE_LOG_WARN("app::chat", "chat history delete failed", field("chat_id", chat_id),
                             field("error", deleted.error()));
    } catch (const std::exception& e) {
        CORVANE_LOG_WARN("app::chat", "chat history delete task failed", field("chat_id", chat_id),
                         field("error", std::string_view(e.what())));
    }
}

// Snapshots the chat under the lock and writes it on the blocking pool. Failures are logged and
// not returned, so a history problem does not fail the action that caused the write.
asio::awaitable<void> ChatState::persist_chat_now(std::string chat_id) {
    auto setting = co_await read_chat_history_setting();
    if (!setting) {
        CORVANE_LOG_WARN("app::chat", "chat history misconfigured; write skipped", field("chat_id", chat_id),
                         field("error", setting.error()));
        co_return;
    }
    if (!setting->enabled) co_return;
    std::string model;
    std::vector<ChatMessage> messages;
    {
        auto guard = co_await m_lock.lock();
        auto it = m_sessions.find(chat_id);
        if (it == m_sessions.end()) co_return;
        model = it->second.model;
        messages = it->second.messages;
    }
    try {
        auto work = [folder = setting->dir, chat_id, model = std::move(model),
                     messages = std::move(messages)]() mutable {
            return persist_chat(folder, chat_id, model, std::move(messages));
        };
        auto written = co_await rt::spawn_blocking(std::move(work));
        if (!written) {
            CORVANE_LOG_WARN("app::chat", "chat history write failed", field("chat_id", chat_id),
                             field("error", written.error()));
            co_return;
        }
    } catch (const std::exception& e) {
        CORVANE_LOG_WARN("app::chat", "chat history write task failed", field("chat_id", chat_id),
                         field("error", std::string_view(e.what())));
        co_return;
    }
    // destroy may have erased the chat and deleted its file while this write was under way, and
    // the write then brings the file back. Looking again afterwards and deleting it covers that
    // order of events.
    bool open = false;
    {
        auto guard = co_await m_lock.lock();
        open = m_sessions.contains(chat_id);
    }
    if (!open) {
        auto work = [folder = setting->dir, chat_id] { return delete_chat(folder, chat_id); };
        if (auto removed = co_await rt::spawn_blocking(std::move(work)); !removed)
            CORVANE_LOG_WARN("app::chat", "post-destroy history cleanup failed", field("chat_id", chat_id),
                             field("error", removed.error()));
    }
}

// Returns once the turn has been started; the answer arrives as events from drive_loop. A turn
// still running for this chat is replaced.
asio::awaitable<std::expected<void, std::string>> ChatState::send_message(AppHandle& app,
                                                                          std::shared_ptr<AppState> state,
                                                                          std::string chat_id,
                                                                          std::string text) {
    auto local = co_await rt::spawn_blocking(&settings::resolve_local_models);
    if (local.warning)
        CORVANE_LOG_WARN("app::chat", "local-models config value rejected; using default",
                         field("warning", *local.warning));
    std::string model;
    {
        // This first look only fetches the model, so that a disabled local model is refused before
        // the user's text enters the history or a running turn is stopped.
        auto guard = co_await m_lock.lock();
        auto it = m_sessions.find(chat_id);
        if (it == m_sessions.end()) co_return std::unexpected(std::string(not_found));
        model = it->second.model;
    }
    if (agent::llm::is_local_model(model) && !local.enabled)
        co_return std::unexpected(
            std::string("Local models are turned off — enable them in Settings → Local models."));

    std::vector<ChatMessage> messages;
    std::shared_ptr<agent::CancelNotifier> cancel;
    SharedScope scope;
    approval::SessionLedger ledger;
    std::shared_ptr<approval::AlwaysAllowMap> always_allow;
    std::shared_ptr<std::atomic<bool>> auto_approve_gets;
    std::shared_ptr<approval::CommandInFlight> in_flight;
    bool replaced = false;
    {
        auto guard = co_await m_lock.lock();
        // The lock was released in between and the chat may have been destroyed, so the earlier
        // lookup cannot be reused.
        auto it = m_sessions.find(chat_id);
        if (it == m_sessions.end()) co_return std::unexpected(std::string(not_found));
        auto& session = it->second;
        if (auto old = std::exchange(session.task, rt::Task<void>{})) {
            old.abort();
            replaced = true;
            // Has to come before the user's text is appended, so the history shows the interrupted
            // command ahead of the message that replaced it.
            record_interrupted_call(session);
        }
        // The replaced turn's loop runs in a task of its own: the signal stops
        // it, so it sends nothing more to the model and runs no more tools.
        session.cancel->notify();
        // The old notifier has been signalled; this turn needs its own, or it would share the stop
        // meant for its predecessor.
        session.cancel = std::make_shared<agent::CancelNotifier>();
        session.messages.push_back(chat_message::User{text});
        model = session.model;
        // The copy already includes the new user text, so the replay below ends with the message
        // to be answered.
        messages = session.messages;
        cancel = session.cancel;
        // Scope and ledger copies share their contents with the chat: a scope change reaches this
        // turn, and aliases given in one turn hold in the next.
        scope = session.scope;
        ledger = session.ledger;
        always_allow = session.always_allow;
        auto_approve_gets = session.auto_approve_gets;
        in_flight = session.in_flight;
    }
    // Runs before this turn's loop exists, so the requests withdrawn can only be those of the turn
    // it replaces.
    if (replaced) co_await withdraw_approvals(app, chat_id);

    std::shared_ptr<const agent::ScrollbackSource> all_sessions = m_sessions_source();
    if (!all_sessions) all_sessions = std::make_shared<const NoSessions>();
    // Every read and action of the turn sees only the chat's devices, by their aliases.
    std::shared_ptr<const agent::ScrollbackSource> sessions =
        std::make_shared<approval::ScopedScrollbackSource>(all_sessions, scope, ledger);
    auto redactor = std::make_shared<redact::SharedConversationRedactor>();
    std::shared_ptr<ChatApprovals> approvals;
    std::shared_ptr<const agent::CaptureSource> captures;
    {
        std::lock_guard lock(m_approvals_mutex);
        approvals = m_approvals;
        captures = m_captures;
    }
    // A new mark every turn: no device can print the one its output will be framed with.
    const std::string mark = agent::new_envelope_mark();
    // The dispatcher and the conversation below must get the same sessions, redactor, captures and
    // mark, since one produces the tool output that the other takes in.
    std::shared_ptr<agent::ToolDispatcher> tools = std::make_shared<agent::DefaultDispatcher>(
        agent::DefaultDispatcher(sessions, redactor).with_captures(captures).with_envelope_mark(mark));
    if (approvals) {
        // Filled by position, so the values must follow the field order of ChatApprovals::Turn.
        // Reordering those fields means reordering this list.
        ChatApprovals::Turn turn{chat_id,      tools,
                                 sessions,     redactor,
                                 always_allow, auto_approve_gets,
                                 ledger,       state ? state->policy_engine : nullptr,
                                 in_flight,    mark};
        // A null result keeps the read-only tools, which were copied and not moved into the turn
        // for this reason.
        if (auto gated = approvals->turn_dispatcher(app, std::move(turn))) tools = std::move(gated);
    }
    // The conversation redacts whatever the tools hand it, answers included.
    auto conversation =
        agent::Conversation(tools, sessions, redactor,
                            collect_policy_summaries(state ? state->policy_engine.get() : nullptr))
            .with_captures(captures)
            .with_envelope_mark(mark);
    conversation.restore(replay(messages));

    // The factory reads config.toml and the keyring: the blocking pool's work.
    // It owns what it uses, since it outlives a send that stops waiting.
    auto make_client = [self = shared_from_this(), model] { return self->m_factory->build(model); };
    std::unique_ptr<agent::llm::LlmClient> client = co_await rt::spawn_blocking(std::move(make_client));
    // The loop gets the same notifier the chat stores, which is how cancel, destroy and a later
    // send reach it.
    agent::AgentLoop loop(std::move(conversation), std::move(client), agent::standard_tool_schemas(), model,
                          local.turn_token_ceiling, agent::LoopBounds::for_model(model), cancel);
    auto executor = co_await asio::this_coro::executor;
    auto events = agent::AgentLoop::run(std::move(loop), executor);
    // The task owns a reference to this state but keeps the app as a plain pointer, so the app
    // handle must outlive the running turns.
    auto task = rt::spawn(executor, drive_loop(&app, shared_from_this(), chat_id, std::move(events)));

    {
        auto guard = co_await m_lock.lock();
        auto it = m_sessions.find(chat_id);
        // The chat may have been destroyed while the client was being built. Its notifier was
        // signalled then, so only a log line is left to do.
        if (it != m_sessions.end()) {
            it->second.task = std::move(task);
        } else {
            CORVANE_LOG_WARN("app::chat", "chat session destroyed mid-send", field("chat_id", chat_id));
        }
    }
    co_return std::expected<void, std::string>{};
}

// Reads one turn's events until the loop reports its end, emitting each and recording what belongs
// in the history. Parameters are taken by value or shared pointer because the coroutine outlives
// the call that started it. The chat is looked up again for each change, as it can vanish between
// two events.
asio::awaitable<void> ChatState::drive_loop(AppHandle* app, std::shared_ptr<ChatState> state,
                                            std::string chat_id, agent::AgentLoopEvents events) {
    const std::string prefix = "chat:" + chat_id;
    const std::string ev_delta = prefix + ":text-delta", ev_completed = prefix + ":completed",
                      ev_error = prefix + ":error", ev_begin = prefix + ":tool-use-begin",
                      ev_end = prefix + ":tool-use-end", ev_iteration = prefix + ":iteration";
    auto emit = [&](const std::string& name, const Json& payload) {
        try {
            app->emit(name, payload);
        } catch (...) {
            // An emit failure never ends the turn.
        }
    };
    // Gathers the text of the whole turn. It enters the history as one answer at the end, after
    // the tool records, which are added as their results arrive.
    std::string turn_text;
    for (;;) {
        auto next = co_await events.recv();
        if (!next) break;
        auto& event = *next;
        if (auto* delta = std::get_if<agent::loop_event::TextDelta>(&event)) {
            turn_text += delta->text;
            Json p = Json::object();
            p["delta"] = delta->text;
            emit(ev_delta, p);
        } else if (auto* call = std::get_if<agent::loop_event::ToolCall>(&event)) {
            Json p = Json::object();
            p["id"] = call->id;
            p["call"] = agent::write_tool_call(call->call);
            {
                // Kept until its result arrives, so the record names what was
                // asked, and a cancel can record a command already sent.
                chat_message::ToolUse pending{call->id,
                                              std::string(agent::tool_name(call->call)),
                                              JsonInput::parse(p["call"].dump()),
                                              {},
                                              false};
                // The tool's name has a field of its own in the record, so it is removed from the
                // input, which then holds the arguments alone.
                pending.input.erase("tool");
                auto guard = co_await state->m_lock.lock();
                if (auto it = state->m_sessions.find(chat_id); it != state->m_sessions.end())
                    it->second.pending_call = std::move(pending);
            }
            emit(ev_begin, p);
        } else if (auto* result = std::get_if<agent::loop_event::ToolResult>(&event)) {
            auto [output, is_error] = outcome_output(result->result);
            {
                auto guard = co_await state->m_lock.lock();
                if (auto it = state->m_sessions.find(chat_id); it != state->m_sessions.end()) {
                    auto& session = it->second;
                    chat_message::ToolUse use{result->id, std::string(tool_name_for(result->result)), nullptr,
                                              output, is_error};
                    // Results are matched to calls by id. Without a match the record keeps the
                    // name derived from the result and a null input, which replay turns into an
                    // empty object.
                    if (session.pending_call && session.pending_call->id == result->id) {
                        use.name = std::move(session.pending_call->name);
                        use.input = std::move(session.pending_call->input);
                    }
                    // Cleared whether or not it matched, so a later cancel does not record a call
                    // that has already been answered.
                    session.pending_call.reset();
                    session.messages.push_back(std::move(use));
                }
            }
            Json p = Json::object();
            p["id"] = result->id;
            p["output"] = std::move(output);
            p["is_error"] = is_error;
            emit(ev_end, p);
        } else if (auto* round = std::get_if<agent::loop_event::RoundComplete>(&event)) {
            Json p = Json::object();
            p["iteration"] = round->round;
            p["cumulative_usage"] = usage_wire(round->usage);
            emit(ev_iteration, p);
        } else {
            // Finished is the one kind left at this point, and std::get throws on any other. A new
            // event kind needs its own branch above.
            auto& finished = std::get<agent::loop_event::Finished>(event);
            // A provider failure produces two events, the error first and then the completed event
            // below, so a listener waiting for the end of the turn gets it in either case.
            if (auto* failure = std::get_if<agent::stop_reason::ProviderError>(&finished.reason)) {
                auto shown = chat_model_error(*failure);
                Json p = Json::object();
                p["message"] = std::move(shown.message);
                p["kind"] = shown.kind;
                emit(ev_error, p);
            }
            {
                auto guard = co_await state->m_lock.lock();
                auto it = state->m_sessions.find(chat_id);
                if (it != state->m_sessions.end()) {
                    if (!turn_text.empty())
                        it->second.messages.push_back(chat_message::Assistant{std::move(turn_text)});
                    // Clears the handle so that the next send does not take this turn for one it
                    // must replace. Text received before a failure or timeout is kept just above.
                    it->second.task = rt::Task<void>{};
                } else if (!turn_text.empty()) {
                    CORVANE_LOG_WARN("app::chat", "chat session vanished before completion",
                                     field("chat_id", chat_id));
                }
            }
            auto [reason_text, rounds] = stop_text(finished.reason);
            Json p = Json::object();
            p["usage"] = usage_wire(finished.usage);
            p["stop_reason"] = reason_text;
            p["rounds"] = rounds;
            // Sent after the answer is in the history, so an interface that responds by fetching
            // the messages finds it there. The disk write follows and does not delay the event.
            emit(ev_completed, p);
            co_await state->persist_chat_now(chat_id);
            CORVANE_LOG_INFO("app::chat", "agent loop complete", field("chat_id", chat_id),
                             field("stop_reason", agent::debug_text(finished.reason)));
            co_return;
        }
    }
    CORVANE_LOG_WARN("app::chat", "agent loop stream ended without Completed", field("chat_id", chat_id));
    {
        // Even without a closing event the handle is cleared and the tool records gathered so far
        // are written.
        auto guard = co_await state->m_lock.lock();
        if (auto it = state->m_sessions.find(chat_id); it != state->m_sessions.end())
            it->second.task = rt::Task<void>{};
    }
    co_await state->persist_chat_now(chat_id);
}

// Redacts text before it is pasted into a chat and reports how many markers that added. The filter
// is built on first use and then shared by later calls.
Json redact_pasted_text(std::string_view text) {
    static const redact::RedactionFilter filter = redact::RedactionFilter::standard();
    const auto markers = [](std::string_view t) {
        std::size_t n = 0;
        // Moving on by one character after a hit lets the search find the next marker instead of
        // the same one again.
        for (std::size_t at = 0; (at = t.find("[REDACTED:", at)) != std::string_view::npos; ++at) ++n;
        return n;
    };
    std::string redacted = filter.redact(text);
    const std::size_t before = markers(text);
    const std::size_t after = markers(redacted);
    Json out = Json::object();
    out["text"] = std::move(redacted);
    // Markers already present in the pasted text are not counted: one before and three after gives
    // 2. Redaction may also swallow an existing marker, and since the counts are unsigned the
    // comparison gives 0 there instead of wrapping.
    out["redacted"] = after > before ? after - before : 0;
    return out;
}

// The lambdas adapt named arguments to the methods of ChatState; names and keys are the contract
// with the interface. Commands that emit events or withdraw approvals also take the app handle.
void add_chat_commands(std::vector<Command>& c) {
    // Synchronous, since it works on the given text alone and needs neither a chat, a lock nor the
    // disk.
    c.push_back(command<Mode::sync>(
        "chat_redact_paste", [](std::string text) { return redact_pasted_text(text); },
        arg<std::string>("text")));
    c.push_back(command<Mode::async>(
        "chat_create",
        [](std::shared_ptr<ChatState> s, std::string model) { return s->create(std::move(model)); },
        state<ChatState>("state"), arg<std::string>("model")));
    c.push_back(command<Mode::async>(
        "chat_list", [](std::shared_ptr<ChatState> s) { return s->list(); }, state<ChatState>("state")));
    c.push_back(command<Mode::async>(
        "chat_messages",
        [](std::shared_ptr<ChatState> s, std::string id) { return s->messages(std::move(id)); },
        state<ChatState>("state"), arg<std::string>("chatId")));
    c.push_back(command<Mode::async>(
        "chat_set_model",
        [](std::shared_ptr<ChatState> s, std::string id, std::string model) {
            return s->set_model(std::move(id), std::move(model));
        },
        state<ChatState>("state"), arg<std::string>("chatId"), arg<std::string>("model")));
    c.push_back(command<Mode::async>(
        "chat_set_scope",
        [](std::shared_ptr<ChatState> s, std::string id, std::optional<std::vector<std::string>> ids) {
            return s->set_scope(std::move(id), std::move(ids));
        },
        state<ChatState>("state"), arg<std::string>("chatId"),
        arg<std::optional<std::vector<std::string>>>("deviceIds")));
    c.push_back(command<Mode::async>(
        "chat_set_auto_approve_gets",
        [](std::shared_ptr<ChatState> s, std::string id, bool enabled) {
            return s->set_auto_approve_gets(std::move(id), enabled);
        },
        state<ChatState>("state"), arg<std::string>("chatId"), arg<bool>("enabled")));
    c.push_back(command<Mode::async>(
        "chat_cancel",
        [](AppHandle& app, std::shared_ptr<ChatState> s, std::string id) {
            return s->cancel(app, std::move(id));
        },
        handle, state<ChatState>("state"), arg<std::string>("chatId")));
    c.push_back(command<Mode::async>(
        "chat_destroy",
        [](AppHandle& app, std::shared_ptr<ChatState> s, std::string id) {
            return s->destroy(app, std::move(id));
        },
        handle, state<ChatState>("state"), arg<std::string>("chatId")));
    c.push_back(command<Mode::async>(
        "chat_send_message",
        [](AppHandle& app, std::shared_ptr<ChatState> s, std::shared_ptr<AppState> app_state, std::string id,
           std::string text) {
            return s->send_message(app, std::move(app_state), std::move(id), std::move(text));
        },
        handle, state<ChatState>("state"), state<AppState>("appState"), arg<std::string>("chatId"),
        arg<std::string>("text")));
    add_snippet_commands(c);
}

}  // namespace corvane::app::chat
