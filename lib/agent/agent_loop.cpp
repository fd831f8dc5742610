/*
 * Runs one chat turn: it sends the conversation to the model, streams the answer, runs the
 * requested tool calls, records their results and goes round again. The turn ends when the model
 * asks for no tool, a bound is reached, the user cancels, or the provider fails or times out. run
 * moves the loop into a task of its own, where drive awaits turn and then sends Finished as the
 * last event. Waits on the model and the dispatcher go through wait_for, which shares a
 * CancelNotifier with the chat's thread. Once an assistant message with calls is recorded, each
 * call gets a result before the next request or the end of the turn.
 */
#include "agent/agent_loop.hpp"

#include <fmt/format.h>

#include "agent/usage.hpp"
#include "core/log.hpp"
#include "core/one_line.hpp"
#include "core/utf8.hpp"
#include "rt/task.hpp"
#include "rt/timeout.hpp"

namespace corvane::agent {

namespace {

using Clock = std::chrono::steady_clock;
using Sender = rt::Mpsc<AgentLoopEvent>::Sender;

// What a wait on the model or the dispatcher came to. `cancelled` may come
// with a value: the operation finished just as the user cancelled.
template <class T>
struct Waited {
    std::optional<T> value;
    bool cancelled = false;
    bool elapsed = false;
    // Message of a task that ended in a join error other than an abort.
    std::optional<std::string> failure;
};

template <class T>
asio::awaitable<std::expected<T, rt::Elapsed>> without_deadline(asio::awaitable<T> op) {
    // Never yields Elapsed; it only gives both branches in wait_for the same awaitable type.
    co_return co_await std::move(op);
}

// Runs `op` as a task of its own so that the cancel signal (from the chat's
// thread) and the deadline can both stop it; the operation has unwound by
// the time this returns, so nothing it uses is released under it. Cancel
// takes priority over the deadline, and the deadline over a value.
template <class T>
asio::awaitable<Waited<T>> wait_for(CancelNotifier& cancel, std::optional<Clock::time_point> deadline,
                                    asio::awaitable<T> op) {
    Waited<T> out;
    // A cancel that came while nothing was waiting is used up here, and `op` is never started.
    if (cancel.take()) {
        out.cancelled = true;
        co_return out;
    }
    if (deadline && Clock::now() >= *deadline) {
        out.elapsed = true;
        co_return out;
    }
    const auto ex = co_await asio::this_coro::executor;
    auto body = deadline ? rt::timeout_at(*deadline, std::move(op)) : without_deadline(std::move(op));
    // Shared with the cancel hook: notify may already have taken the hook out and call it after
    // this wait is over, and the task must still exist then.
    auto task = std::make_shared<rt::Task<std::expected<T, rt::Elapsed>>>(rt::spawn(ex, std::move(body)));
    std::expected<std::expected<T, rt::Elapsed>, rt::JoinError> joined =
        std::unexpected(rt::JoinError(rt::JoinError::Kind::taken));
    {
        auto hook = [task] { task->abort(); };
        // A cancel that arrives between the check at the top and this line is not lost, because
        // watch runs the hook at once if a permit is pending. The watch goes away at the end of
        // the block, after the join.
        const auto watch = cancel.watch(std::move(hook));
        joined = co_await task->join();
    }
    // Uses up the permit, so that the same cancel does not also stop a later wait. It can be set
    // even though the task finished with a value.
    out.cancelled = cancel.take();
    // The outer expected tells how the task ended, the inner one whether the deadline passed.
    if (joined) {
        if (*joined)
            out.value.emplace(std::move(**joined));
        else
            out.elapsed = true;
    } else if (joined.error().kind() != rt::JoinError::Kind::aborted) {
        out.failure = joined.error().message();
    } else {
        // An aborted task counts as cancelled even if no permit was found above.
        out.cancelled = true;
    }
    co_return out;
}

void send(const Sender& events, AgentLoopEvent event) {
    // A chat that stopped listening does not stop the turn.
    (void)events.try_send(std::move(event));
}

// Names the kind for the error text in parse_tool_call, which has already turned null into an
// object and let objects through, so an array is all that remains.
std::string_view json_kind(const Json& value) {
    if (value.is_boolean()) return "bool";
    if (value.is_number()) return "number";
    if (value.is_string()) return "string";
    return "array";
}

// The texts recorded for calls that a cancel left without an outcome, so that
// the history never holds a call without its result.
constexpr std::string_view cancelled_while_running = "cancelled by the user before the tool call finished";
constexpr std::string_view cancelled_before_running = "not run: the user cancelled the turn";

constexpr std::string_view closed_without_completed = "provider stream closed without Completed";

}  // namespace

// Ids with neither prefix keep the default bounds. The match includes the colon and is
// case-sensitive.
LoopBounds LoopBounds::for_model(std::string_view model_id) {
    LoopBounds bounds;
    if (model_id.starts_with("ollama:") || model_id.starts_with("endpoint:"))
        bounds.stream_timeout = std::chrono::seconds(600);
    return bounds;
}

std::string debug_text(const StopReason& reason) {
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, stop_reason::EndTurn>) {
                return "EndTurn";
            } else if constexpr (std::is_same_v<T, stop_reason::Checkpoint>) {
                return fmt::format("Checkpoint {{ rounds: {}, cost_microdollars: {} }}", r.rounds,
                                   r.cost_microdollars);
            } else if constexpr (std::is_same_v<T, stop_reason::StreamTimeout>) {
                return "StreamTimeout";
            } else if constexpr (std::is_same_v<T, stop_reason::UserAborted>) {
                return "UserAborted";
            } else {
                // Takes whatever alternative is not named above, so a new stop reason needs a
                // branch of its own before this one.
                return fmt::format("ProviderError({})", core::quote_text(r.message()));
            }
        },
        reason);
}

// Callable from another thread. The hooks are taken out under the lock but run after it is
// released, so a hook may come back to this notifier without a deadlock.
void CancelNotifier::notify() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(m_mutex);
        // The permit stays until take collects it, so a cancel between two waits reaches the next
        // one. Several cancels before that count as one.
        m_permit = true;
        for (auto& [id, hook] : m_hooks) hooks.push_back(std::move(hook));
        m_hooks.clear();
    }
    for (auto& hook : hooks) hook();
}

// Reads and clears the permit in one step under the lock, so one cancel is seen by a single
// caller.
bool CancelNotifier::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_permit, false);
}

// The permit check and the registration happen under one lock, so a concurrent notify either left
// a permit for this call to see or finds the hook in the map. The permit is not used up here;
// wait_for takes it after the join.
std::unique_ptr<CancelNotifier::Watch> CancelNotifier::watch(std::function<void()> hook) {
    std::unique_lock lock(m_mutex);
    const auto id = m_next_id++;
    auto guard = std::unique_ptr<Watch>(new Watch(*this, id));
    if (m_permit) {
        // The hook runs unlocked here for the same reason as in notify.
        lock.unlock();
        hook();
    } else {
        m_hooks.emplace(id, std::move(hook));
    }
    return guard;
}

CancelNotifier::Watch::~Watch() {
    // Locals are destroyed in reverse order, so being declared before the lock makes the hook, and
    // whatever its captures keep alive, go last.
    std::function<void()> hook;  // released after unlock
    std::lock_guard lock(m_owner.m_mutex);
    // There is no entry if notify has taken the hook already or if watch ran it at once.
    if (auto it = m_owner.m_hooks.find(m_id); it != m_owner.m_hooks.end()) {
        hook = std::move(it->second);
        m_owner.m_hooks.erase(it);
    }
}

// Turns the model's raw block into a typed call. Missing (null) input means no arguments; anything
// else that is not an object is refused with a text that the model gets to read.
std::expected<ToolCall, std::string> parse_tool_call(const llm::ToolUseBlock& block) {
    Json input = block.input.is_null() ? Json::object() : block.input;
    if (!input.is_object())
        return std::unexpected(fmt::format("tool input must be a JSON object, got {}", json_kind(input)));
    if (input.contains("tool")) {
        CORVANE_LOG_WARN("agent::loop", "tool_use input held a `tool` field; the canonical name replaces it",
                         field("tool_name", block.name));
        input.erase("tool");
    }
    // The name is put into the input because read_tool_call gets that one object: input {"path":
    // "a"} of a block named "read" becomes {"path": "a", "tool": "read"}.
    input["tool"] = block.name;
    return read_tool_call(input);
}

AgentLoop::AgentLoop(Conversation conversation, std::unique_ptr<llm::LlmClient> client,
                     std::vector<llm::ToolSchema> tools, std::string model,
                     std::optional<std::uint32_t> max_tokens, LoopBounds bounds,
                     std::shared_ptr<CancelNotifier> cancel)
    : m_conversation(std::move(conversation)),
      m_client(std::move(client)),
      m_tools(std::move(tools)),
      m_model(std::move(model)),
      m_max_tokens(max_tokens),
      m_bounds(bounds),
      m_cancel(std::move(cancel)) {
}

// The caller keeps only the receiving end of the events; to stop the turn it uses the
// CancelNotifier that was given to the constructor.
AgentLoopEvents AgentLoop::run(AgentLoop loop, const asio::any_io_executor& executor) {
    auto [tx, rx] = rt::Mpsc<AgentLoopEvent>::unbounded_channel();
    // The task body holds this pointer, so the loop lives for as long as the coroutine that uses
    // it.
    auto owned = std::make_shared<AgentLoop>(std::move(loop));
    auto body = [owned, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        co_await owned->drive(std::move(tx));
    };
    (void)rt::spawn(executor, std::move(body));
    return std::move(rx);
}

// Built afresh for each round, so it includes the tool results recorded in the round before.
llm::LlmRequest AgentLoop::build_request() const {
    llm::LlmRequest request;
    request.model = m_model;
    request.system = m_conversation.system_prompt().to_llm_input();
    request.messages = m_conversation.to_llm_messages();
    request.tools = m_tools;
    request.max_tokens = m_max_tokens;
    return request;
}

loop_event::Finished AgentLoop::terminate(StopReason reason) && {
    // Usage has to be read before the conversation is moved out below. The loop is spent
    // afterwards, hence the && on the method.
    loop_event::Finished finished{std::move(reason), m_conversation.usage()};
    // The turn is over: release the client and the conversation's handles.
    AgentLoop consumed = std::move(*this);
    return finished;
}

asio::awaitable<void> AgentLoop::drive(Sender events) {
    StopReason reason = co_await turn(events);
    CORVANE_LOG_DEBUG("agent::loop", "agent turn ended", field("reason", debug_text(reason)));
    // terminate returns before send is entered, so the loop has let go of its client and
    // conversation by the time a listener sees Finished.
    send(events, std::move(*this).terminate(std::move(reason)));
}

asio::awaitable<StopReason> AgentLoop::turn(const Sender& events) {
    const ModelPrice price = pricing_for_model(m_model);
    std::uint32_t rounds = 0;
    for (;;) {
        const std::uint64_t cost = cost_microdollars(price, m_conversation.usage());
        // Checked only between rounds, so a round that has begun may overshoot the cost limit.
        // With max_rounds at 3, three rounds run and the fourth check stops the turn with rounds =
        // 3.
        if (rounds >= m_bounds.max_rounds || cost >= m_bounds.max_cost_microdollars)
            co_return stop_reason::Checkpoint{rounds, cost};

        // Rounds are numbered from 1, and the tool and round events carry this number.
        const std::uint32_t round = ++rounds;
        llm::LlmRequest request = build_request();

        // One deadline bounds the whole answer, its opening included: a
        // connection that never answers must not hang the turn.
        const auto deadline = Clock::now() + std::chrono::ceil<Clock::duration>(m_bounds.stream_timeout);
        auto opened = co_await wait_for(*m_cancel, deadline, m_client->messages(std::move(request)));
        // Tested first because a value may have come along with the cancel; the stream just opened
        // is then dropped. Past these three checks a value is present.
        if (opened.cancelled) co_return stop_reason::UserAborted{};
        if (opened.elapsed) co_return stop_reason::StreamTimeout{};
        if (opened.failure) co_return stop_reason::ProviderError{*opened.failure, std::nullopt};
        if (!*opened.value) {
            auto failed = std::move(opened.value->error());
            // The text is taken before the error is moved into the stop reason.
            std::string text = failed.message();
            co_return stop_reason::ProviderError{std::move(text), std::move(failed)};
        }
        std::unique_ptr<llm::LlmStream> stream = std::move(**opened.value);

        std::string text;
        std::vector<llm::ToolUseBlock> blocks;
        llm::TokenUsage round_usage;
        bool completed = false;
        std::optional<stop_reason::ProviderError> error;
        std::optional<StopReason> stopped;
        for (;;) {
            // Uses the deadline of the opening, so a slow trickle of events does not extend it.
            // The value has layers: an empty optional means the stream ended, and inside it is
            // either an error or an event.
            auto item = co_await wait_for(*m_cancel, deadline, stream->next());
            // A completion that arrived with the cancel is billed all the same.
            if (item.cancelled && item.value && *item.value && **item.value)
                if (const auto* done = std::get_if<llm::event::Completed>(&***item.value))
                    round_usage = done->usage;
            if (item.cancelled) {
                stopped = stop_reason::UserAborted{};
                break;
            }
            if (item.elapsed) {
                stopped = stop_reason::StreamTimeout{};
                break;
            }
            if (item.failure) {
                error = stop_reason::ProviderError{*item.failure, std::nullopt};
                break;
            }
            // A normal end of the stream; whether the answer was complete is judged after the
            // loop.
            if (!*item.value) break;
            auto& next = **item.value;
            if (!next) {
                std::string message = next.error().kind() == llm::LlmErrorKind::stream_ended_early
                                          ? std::string(closed_without_completed)
                                          : next.error().message();
                error = stop_reason::ProviderError{std::move(message), std::move(next.error())};
                break;
            }
            if (auto* delta = std::get_if<llm::event::TextDelta>(&*next)) {
                // Append first, since the next line moves the text out of the event.
                text += delta->text;
                send(events, loop_event::TextDelta{std::move(delta->text)});
            } else if (auto* use = std::get_if<llm::event::ToolUse>(&*next)) {
                blocks.push_back(std::move(use->block));
            } else {
                round_usage = std::get<llm::event::Completed>(*next).usage;
                completed = true;
            }
        }
        // The stream is released before the tools run, which can take long.
        stream.reset();

        // What the provider already billed counts, however the round ended.
        m_conversation.usage() += round_usage;
        // Calls collected in a stopped or failed round are neither recorded nor run, so none of
        // them is left in the history without a result.
        if (stopped) co_return *stopped;
        // Reaching the end without a Completed event is an error even if text arrived, because the
        // answer may be cut short.
        if (!error && !completed)
            error = stop_reason::ProviderError{std::string(closed_without_completed),
                                               llm::LlmError::stream_ended_early()};
        if (error) co_return std::move(*error);
        if (blocks.empty()) co_return stop_reason::EndTurn{};

        // An oversized call is kept in the history without its arguments, so
        // that call alone fails and every later turn still fits.
        std::vector<std::optional<std::size_t>> oversized(blocks.size());
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            // Measures the compact JSON text in bytes; a call of exactly max_tool_input_bytes
            // still runs.
            const std::size_t size = blocks[i].input.dump().size();
            if (size <= max_tool_input_bytes) continue;
            oversized[i] = size;
            blocks[i].input = Json::object();
        }
        // Recorded before any call runs, so each result that follows has its call in the history.
        m_conversation.record_assistant_with_tools(
            text.empty() ? std::nullopt : std::optional(std::move(text)), blocks);
        // Calls run one at a time in the order the model gave, and each pass records a single
        // result for its call.
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto& block = blocks[i];
            if (oversized[i]) {
                CORVANE_LOG_INFO("agent::loop", "tool call not run: its arguments are over the limit",
                                 field("tool", core::escape_line_breaking(block.name)),
                                 field("bytes", *oversized[i]));
                std::string message = AgentError::invalid_arguments(
                                          fmt::format("the arguments of this {} call were {} bytes, over the "
                                                      "limit of {}; the call was not run. Call it again with "
                                                      "shorter arguments",
                                                      block.name, *oversized[i], max_tool_input_bytes))
                                          .message();
                const auto& recorded = m_conversation.record_tool_result(block.id, std::move(message));
                send(events, loop_event::ToolResult{block.id, recorded, round});
                continue;
            }
            auto call = parse_tool_call(block);
            if (!call) {
                // Never dispatched, so the dispatcher's audit line will not say it.
                CORVANE_LOG_INFO("agent::loop", "tool call not run: its arguments could not be read",
                                 field("tool", core::escape_line_breaking(block.name)),
                                 field("error", core::escape_line_breaking(call.error())));
                // The parse error goes back to the model as the call's result, so it can correct
                // itself in the next round.
                const auto& recorded = m_conversation.record_tool_result(
                    block.id, fmt::format("tool_call parse failed: {}", call.error()));
                send(events, loop_event::ToolResult{block.id, recorded, round});
                continue;
            }
            // The call is copied into the event because it is moved into the dispatcher later.
            send(events, loop_event::ToolCall{block.id, *call, round});
            auto dispatcher = m_conversation.dispatcher();
            // Without a dispatcher the turn goes on, and the model is told through the result.
            if (!dispatcher) {
                const auto& recorded = m_conversation.record_tool_result(
                    block.id, AgentError::dispatcher("no tool dispatcher is attached").message());
                send(events, loop_event::ToolResult{block.id, recorded, round});
                continue;
            }
            // No deadline here: the stream timeout covers the model only, so a long tool call is
            // stopped by a cancel alone.
            auto outcome = co_await wait_for(*m_cancel, std::nullopt, dispatcher->dispatch(std::move(*call)));

            // Filled from the tool's outcome, the dispatcher's error or the task's failure. It
            // stays empty only when a cancel came before any value.
            std::optional<ToolOutcome> result;
            if (outcome.value) {
                if (*outcome.value)
                    result.emplace(std::move(**outcome.value));
                else
                    result.emplace(outcome.value->error().message());
            } else if (outcome.failure) {
                result.emplace(AgentError::dispatcher(*outcome.failure).message());
            }
            // Events carry what the conversation recorded: the redacted form.
            if (result) {
                // The reference is to the recorded text, which may differ from the raw outcome
                // moved in here.
                const auto& recorded = m_conversation.record_tool_result(block.id, std::move(*result));
                send(events, loop_event::ToolResult{block.id, recorded, round});
            }
            // Comes after the recording above, so a call that finished just as the user cancelled
            // keeps its real result.
            if (outcome.cancelled) {
                // The history must pair every call with a result: say what
                // became of the abandoned call and of those never started.
                if (!result) {
                    const auto& recorded =
                        m_conversation.record_tool_result(block.id, std::string(cancelled_while_running));
                    send(events, loop_event::ToolResult{block.id, recorded, round});
                }
                // These calls had no ToolCall event, so they get a history entry but no ToolResult
                // event.
                for (std::size_t k = i + 1; k < blocks.size(); ++k)
                    m_conversation.record_tool_result(blocks[k].id, std::string(cancelled_before_running));
                co_return stop_reason::UserAborted{};
            }
        }
        // Reached only after a round with tool calls; a final answer without any goes straight to
        // Finished.
        send(events, loop_event::RoundComplete{m_conversation.usage(), round});
    }
}

}  // namespace corvane::agent
