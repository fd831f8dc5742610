/*
 * Stands between the agent's tool calls and the devices: proposed commands and API GETs pass a
 * policy gate and, unless a remembered rule or the auto-approve switch covers them, a user
 * decision before they are executed. Questions go to the user, and other tools are passed to an
 * inner dispatcher. Each call carries a record that the handlers fill in and the audit line prints
 * at the end. Remembered rules, the set of sessions with an unfinished command and the note about
 * a command in flight are shared state behind their own mutexes, none of which is held across a
 * co_await.
 */
#include "app/approval/approval_dispatcher.hpp"

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "agent/text.hpp"
#include "core/log.hpp"
#include "core/one_line.hpp"
#include "redact/filter.hpp"

namespace corvane::app::approval {

namespace {

using agent::AgentError;
using agent::ToolResult;
using Result = std::expected<ToolResult, AgentError>;
using Vendor = core::inventory::Vendor;

// A refusal is a successful result whose flag is false, so the model reads the reason as tool
// output. An error is kept for calls that were withdrawn, cancelled or failed. Only run_command
// sets the flag to true for a command.
Result not_run(std::string output) {
    return agent::tool_result::ProposeCommand{std::move(output), false};
}

Result api_not_run(std::string output) {
    return agent::tool_result::ProposeApiCall{std::move(output), false};
}

// Callers pass the id the model wrote, not the resolved one, so the message reveals no internal
// id.
std::string session_not_found(const std::string& model_id) {
    return "session not found: " + model_id;
}

// The conversation redacts every result as it joins; output is redacted here
// too, before it is capped, since a cap could cut a secret in two and leave
// a piece no row can recognise.
std::expected<std::string, AgentError> redacted(redact::SharedConversationRedactor& redactor,
                                                std::string_view text, bool json) {
    // Command output takes the plain path and API bodies the JSON one. If redaction fails, the
    // text is dropped and an error returned, so unredacted output never goes on from here.
    auto out = json ? redactor.redact_json(text) : redactor.redact(text);
    if (!out) return std::unexpected(AgentError::dispatcher(out.error().message()));
    return std::move(*out);
}

// A command as the log shows it: secrets filtered, and nothing that could
// start a line of its own.
std::string loggable(std::string_view text) {
    // Built once, on the first call, and separate from the conversation's redactor. Filtering
    // comes before escaping, so the filter sees the text as it was written.
    static const redact::RedactionFilter filter = redact::RedactionFilter::standard();
    return core::escape_line_breaking(filter.redact(text));
}

std::string_view verdict_text(ProposeVerdict::Kind kind) {
    switch (kind) {
        case ProposeVerdict::Kind::approve:
            return "approve";
        case ProposeVerdict::Kind::deny:
            return "deny";
        case ProposeVerdict::Kind::always_allow_regex:
            return "always_allow";
    }
    // Reached only by a value outside the enumerators; it is then logged as a deny.
    return "deny";
}

std::string_view capture_end_text(agent::CaptureEnd end) {
    switch (end) {
        case agent::CaptureEnd::quiet:
            return "quiet";
        case agent::CaptureEnd::timeout:
            return "timeout";
        case agent::CaptureEnd::session_closed:
            return "session-closed";
    }
    return "quiet";
}

// The real id stays internal: the model reads the id it wrote.
AgentError relabelled(AgentError error, const std::string& model_id) {
    // Only the session-not-found error is rebuilt around the model's id; other errors pass through
    // unchanged.
    if (error.kind() == agent::AgentErrorKind::session_not_found)
        return AgentError::session_not_found(model_id);
    return error;
}

}  // namespace

// Rules are keyed by chat id and real session id, so dispatchers of several chats can share one
// map without seeing each other's rules.
std::shared_ptr<AlwaysAllowMap> new_always_allow_map() {
    return std::make_shared<AlwaysAllowMap>();
}

namespace {

std::size_t result_bytes(const ToolResult& result) {
    return std::visit(
        [](const auto& r) -> std::size_t {
            using R = std::decay_t<decltype(r)>;
            // Result types not named in these branches must have an output member, or the build
            // fails here; a new type with another shape needs its own branch. The size is that of
            // the finished result: an answer of "yes" is logged as 3 bytes, and a command's output
            // is counted with its envelope.
            if constexpr (std::is_same_v<R, agent::tool_result::ListOpenSessions>)
                return r.sessions.size();
            else if constexpr (std::is_same_v<R, agent::tool_result::ReadScrollback> ||
                               std::is_same_v<R, agent::tool_result::QueryCapture>)
                return r.text.size();
            else if constexpr (std::is_same_v<R, agent::tool_result::AskUser>)
                return r.answer.size();
            else
                return r.output.size();
        },
        result);
}

// The call's arguments as the log shows them, secrets filtered.
std::string arguments_text(const agent::ToolCall& call) {
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            // An absent match adds nothing to the line: 4096 bytes and 2 context lines give
            // "max_bytes=4096 context_lines=2", with " match=..." following only when one was
            // given. Tools without a branch here log empty arguments.
            if constexpr (std::is_same_v<C, agent::ReadScrollbackInput>)
                return loggable(fmt::format("max_bytes={} context_lines={}{}", c.max_bytes, c.context_lines,
                                            c.match ? " match=" + *c.match : std::string()));
            else if constexpr (std::is_same_v<C, agent::ProposeCommandInput>)
                return loggable(c.command);
            else if constexpr (std::is_same_v<C, agent::AskUserInput>)
                return loggable(c.question);
            else if constexpr (std::is_same_v<C, agent::ProposeApiCallInput>)
                return loggable("GET " + c.path);
            else if constexpr (std::is_same_v<C, agent::QueryCaptureInput>)
                return loggable(fmt::format("capture={} query={}", c.capture_id.value_or("-"),
                                            agent::kind_name(c.query)));
            else
                return {};
        },
        call);
}

std::string session_of(const agent::ToolCall& call) {
    return std::visit(
        [](const auto& c) -> std::string {
            // Tested at compile time, so a new tool with a session_id member is picked up by
            // itself. An empty string means that the tool has no session, and dispatch then leaves
            // the session and device fields blank.
            if constexpr (requires { c.session_id; })
                return c.session_id;
            else
                return {};
        },
        call);
}

}  // namespace

asio::awaitable<Result> ApprovalDispatcher::dispatch(agent::ToolCall call) {
    // The user's audit trail: one line per call of every tool, written when
    // the call ends, fails or is cancelled, whether or not history is kept.
    struct AuditLine {
        std::string chat_id;
        std::string tool;
        std::string session;
        std::string device;
        std::string arguments;
        CallRecord record;
        // Holds until route returns. If the coroutine is destroyed while it waits, the destructor
        // still runs and logs this value, together with whatever gate and decision the handlers
        // had recorded by then.
        std::string outcome = "cancelled";
        ~AuditLine() {
            CORVANE_LOG_INFO("app::approval", "tool call", field("chat_id", chat_id), field("tool", tool),
                             field("session", session), field("device", device),
                             field("arguments", arguments), field("gate", record.gate),
                             field("decision", record.decision), field("result", outcome));
        }
    } line;
    line.chat_id = m.chat_id;
    line.tool = std::string(agent::tool_name(call));
    // Has to be read before the call is moved into route below.
    line.arguments = arguments_text(call);
    if (const std::string model_id = session_of(call); !model_id.empty() && m.sessions) {
        const auto [shown, device] = envelope_pair_of(m.ledger.resolve(model_id));
        line.session = core::escape_line_breaking(shown);
        line.device = core::escape_line_breaking(device.value_or(""));
    }
    // The record is passed by reference and lives in this frame, so handlers must write each field
    // as soon as it is known, not at their end: a cancel may come at any wait.
    auto result = co_await route(std::move(call), line.record);
    line.outcome = result ? fmt::format("{} bytes", result_bytes(*result))
                          : "error: " + core::escape_line_breaking(loggable(result.error().message()));
    co_return result;
}

// The call is a by-value parameter, so the pointers taken into it stay valid while a handler is
// awaited. Tools sent to the inner dispatcher get no gate or decision from this class.
asio::awaitable<Result> ApprovalDispatcher::route(agent::ToolCall call, CallRecord& record) {
    if (auto* p = std::get_if<agent::ProposeCommandInput>(&call))
        co_return co_await handle_propose_command(std::move(p->session_id), std::move(p->command), record);
    if (auto* p = std::get_if<agent::AskUserInput>(&call)) {
        auto answer = co_await handle_ask_user(std::move(p->question));
        record.decision = answer ? "answered" : "withdrawn";
        co_return answer;
    }
    if (auto* p = std::get_if<agent::ProposeApiCallInput>(&call))
        co_return co_await handle_propose_api_call(std::move(p->session_id), std::move(p->path), record);
    co_return co_await m.inner->dispatch(std::move(call));
}

// The checks run in a fixed order: vendor, policy, unfinished command, device prompt, remembered
// rule, user. Policy comes before the rule so that a remembered pattern cannot let through what
// the policy denies, and both prompt checks come before the user is asked, so nobody approves a
// command that would then be refused.
asio::awaitable<Result> ApprovalDispatcher::handle_propose_command(std::string model_id, std::string command,
                                                                   CallRecord& record) {
    // The real id is used for look-ups and execution; what the model and the log read is mostly
    // the shown id from envelope_pair_of.
    const std::string real_id = m.ledger.resolve(model_id);
    const auto [shown_id, device] = envelope_pair_of(real_id);
    const std::string device_text = core::escape_line_breaking(device.value_or(""));
    CORVANE_LOG_INFO("app::approval", "agent proposed a command", field("chat_id", m.chat_id),
                     field("session", core::escape_line_breaking(shown_id)), field("device", device_text),
                     field("command", loggable(command)));
    auto vendor = co_await m.executor->vendor_for(real_id);
    if (!vendor) {
        record.gate = "session not found";
        CORVANE_LOG_INFO("app::approval", "command not run: session not found", field("chat_id", m.chat_id),
                         field("session", core::escape_line_breaking(model_id)));
        co_return not_run(session_not_found(model_id));
    }

    // What is shown and sent is the canonical form, and it is judged too: the
    // raw text for what only it shows (hidden characters), then the form sent.
    const std::string proposed = command;
    auto decision = m.policy->evaluate(*vendor, command);
    if (policy::is_allowed(decision)) {
        // Only an allowed command is put into its sendable form. If that form differs, its verdict
        // replaces the first one, so it can still be denied below. From here on `command` is the
        // text that is shown, matched against rules and sent; `proposed` is kept to note the
        // difference in the record.
        std::string sent = m.policy->sendable(*vendor, command);
        if (sent != command) {
            decision = m.policy->evaluate(*vendor, sent);
            command = std::move(sent);
        }
    }
    if (const auto* deny = std::get_if<policy::Deny>(&decision)) {
        record.gate = "deny: " + loggable(deny->reason);
        // The tag names the section of the instructions the model is pointed to, so an unknown
        // vendor gets the literal word rather than its own tag.
        const std::string tag =
            core::escape_line_breaking(vendor->kind() == Vendor::Kind::unknown ? "unknown" : vendor->tag());
        CORVANE_LOG_INFO("app::approval", "policy gate verdict", field("chat_id", m.chat_id),
                         field("session", shown_id), field("vendor", tag), field("verdict", "deny"),
                         field("reason", loggable(deny->reason)), field("command", loggable(command)));
        co_return not_run(
            fmt::format("Corvane's policy gate denied this command \u2014 the device never received "
                        "it. {}. See Policies \u00a7{} in your instructions for what this vendor "
                        "allows.",
                        deny->reason, tag));
    }
    // The pointer looks into `decision`, which must not be assigned again while it is in use. An
    // allow with a warning is what marks a vendor as unrestricted.
    const auto* warned = std::get_if<policy::AllowWithWarning>(&decision);
    const bool unrestricted = warned != nullptr;
    const std::string gate_text = unrestricted ? "unrestricted: " + warned->warning : "allow";
    record.gate = unrestricted ? "allow (unrestricted vendor)" : "allow";
    // The line the device is sent, where it differs from what was proposed.
    if (command != proposed) record.gate += " as: " + loggable(command);
    CORVANE_LOG_INFO("app::approval", "policy gate verdict", field("chat_id", m.chat_id),
                     field("session", shown_id), field("vendor", core::escape_line_breaking(vendor->tag())),
                     field("verdict", unrestricted ? "allow (unrestricted vendor)" : "allow"),
                     field("command", loggable(command)));
    // A custom vendor, an unrestricted one or unifi each switches the floor off on its own. The
    // floor then governs three things: whether remembered rules are consulted, what the approval
    // request is told, and whether a returned pattern is stored.
    const bool custom_vendor = vendor->kind() == Vendor::Kind::other;
    // A gated policy bounds what a remembered rule can ever admit; without
    // one every command is asked for.
    const bool floor = !unrestricted && !custom_vendor && vendor->kind() != Vendor::Kind::unifi;

    // A program still running on the session would read the command as its
    // input; nothing is asked or sent until the prompt is back.
    if (!prompt_returned(model_id, real_id)) {
        record.decision = "not asked: previous command unfinished";
        CORVANE_LOG_INFO(
            "app::approval", "command not run: the previous command has not returned to the prompt",
            field("chat_id", m.chat_id), field("session", shown_id), field("command", loggable(command)));
        co_return not_run(fmt::format(
            "Corvane refused this command \u2014 the device never received it. The previous command on {} "
            "has not returned to the device's prompt: it may still be running or waiting for input, and "
            "would read this command as its input. Ask the user to end it in the terminal, then try again.",
            shown_id));
    }

    // A command typed after a continuation prompt or a half-typed line would
    // become part of something else: nothing is asked or sent off the
    // device's own prompt.
    if (auto refusal = co_await m.executor->not_ready(real_id)) {
        record.decision = "not asked: not at the device's prompt";
        CORVANE_LOG_INFO("app::approval", "command not run: the session is not at the device's prompt",
                         field("chat_id", m.chat_id), field("session", shown_id),
                         field("command", loggable(command)));
        co_return not_run("Corvane refused this command \u2014 the device never received it: " + *refusal +
                          ".");
    }

    // The rule replaces only the user's decision. The command has already passed the policy and
    // both prompt checks in this same call, so a match goes straight to execution.
    if (floor) {
        if (auto rule = always_allow_rule(real_id, command)) {
            record.decision = "always_allow (remembered rule)";
            CORVANE_LOG_INFO("app::approval", "user decision", field("chat_id", m.chat_id),
                             field("session", shown_id), field("decision", "always_allow (remembered rule)"),
                             field("rule", core::escape_line_breaking(*rule)),
                             field("command", loggable(command)));
            co_return co_await run_command(model_id, real_id, command);
        }
    }

    // The user is asked about the exact text that will be sent, along with the gate's verdict or
    // warning.
    auto verdict =
        co_await m.approvals->request_command_approval(m.chat_id, real_id, command, gate_text, floor);
    // No decision was made, so this is returned as an error and not as a denial.
    if (!verdict) {
        record.decision = "withdrawn";
        CORVANE_LOG_INFO("app::approval", "approval withdrawn before the user decided",
                         field("chat_id", m.chat_id), field("session", shown_id),
                         field("command", loggable(command)));
        co_return std::unexpected(std::move(verdict.error()));
    }
    // Has to be logged before the switch below, which moves the pattern into the rule map. The
    // remembered field repeats the floor, since without it the pattern is discarded.
    if (verdict->kind == ProposeVerdict::Kind::always_allow_regex && verdict->pattern)
        CORVANE_LOG_INFO("app::approval", "user decision", field("chat_id", m.chat_id),
                         field("session", shown_id), field("decision", verdict_text(verdict->kind)),
                         field("rule", core::escape_line_breaking(verdict->pattern->source())),
                         field("remembered", floor), field("command", loggable(command)));
    else
        CORVANE_LOG_INFO("app::approval", "user decision", field("chat_id", m.chat_id),
                         field("session", shown_id), field("decision", verdict_text(verdict->kind)),
                         field("command", loggable(command)));
    record.decision = std::string(verdict_text(verdict->kind));
    // Approve and always-allow both leave the switch and run the command; they differ only in
    // whether a rule is stored first.
    switch (verdict->kind) {
        case ProposeVerdict::Kind::deny:
            co_return not_run("user denied execution");
        case ProposeVerdict::Kind::always_allow_regex:
            // Without a floor the answer counts as approval for this one command: it runs, but the
            // next one is asked for again.
            if (!floor) {
                CORVANE_LOG_WARN(
                    "app::approval",
                    "ignoring AlwaysAllowRegex on a no-floor vendor \u2014 frontend should not have "
                    "offered the option",
                    field("session", real_id), field("unrestricted", unrestricted),
                    field("custom_vendor", custom_vendor));
            } else if (verdict->pattern) {
                record_always_allow(real_id, std::move(*verdict->pattern));
            }
            break;
        case ProposeVerdict::Kind::approve:
            break;
    }
    co_return co_await run_command(model_id, real_id, command);
}

// The parameters are references into the caller's frame, so the returned awaitable must be awaited
// at once, as both callers do. The caller must also have finished every check, because nothing
// here judges the command again.
asio::awaitable<Result> ApprovalDispatcher::run_command(const std::string& model_id,
                                                        const std::string& real_id,
                                                        const std::string& command) {
    auto [id, device] = envelope_pair_of(real_id);
    const std::string where = core::escape_line_breaking(device ? fmt::format("{} ({})", id, *device) : id);
    CORVANE_LOG_INFO("app::approval", "command execution started", field("chat_id", m.chat_id),
                     field("session", core::escape_line_breaking(id)),
                     field("device", core::escape_line_breaking(device.value_or(""))),
                     field("command", loggable(command)));
    // Busy until it is seen back at its prompt: a cancel or a failure
    // part-way leaves it marked.
    {
        // Marked before the command is sent, since a cancel during the wait gives no later chance
        // to do it. The braces release the lock before the co_await below.
        std::lock_guard lock(m.unfinished->mutex);
        m.unfinished->sessions.insert(real_id);
    }
    {
        std::lock_guard lock(m.in_flight->mutex);
        // Written in advance for the same reason. It is cleared once the executor has returned
        // without a cancel; after a cancel it stays, telling that the command was sent and its
        // output not collected.
        m.in_flight->note = fmt::format(
            "\u2026 [Corvane: the turn was cancelled while this command ran on {}; it had been sent to the "
            "device and its output was not collected \u2014 read_scrollback shows what the device printed] "
            "\u2026",
            where);
    }
    // A turn cancelled meanwhile destroys this frame: the log still says so.
    struct CancelWatch {
        // These refer to m.chat_id, the local id and the command parameter. The watch is declared
        // after id and is therefore destroyed before it.
        const std::string& chat_id;
        const std::string& session;
        const std::string& command;
        bool finished = false;
        ~CancelWatch() {
            if (!finished)
                CORVANE_LOG_INFO("app::approval", "command execution cancelled after it was sent",
                                 field("chat_id", chat_id),
                                 field("session", core::escape_line_breaking(session)),
                                 field("command", loggable(command)));
        }
    } watch{m.chat_id, id, command};
    auto captured = co_await m.executor->run_command(real_id, command, agent::command_deadline,
                                                     agent::command_quiet_window);
    // An aborted turn may see its wait end early instead of unwinding: it is
    // a cancel all the same, and the session stays marked.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    // Returns with the watch unfinished, so its destructor logs the cancel, and with both the note
    // and the busy mark left in place. Output that may have been captured is not used.
    if (cancellation.cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(agent::AgentError::dispatcher("cancelled by the user"));
    // Set before the error check: an executor failure is not a cancel and is logged by its own
    // line below.
    watch.finished = true;
    {
        std::lock_guard lock(m.in_flight->mutex);
        m.in_flight->note.reset();
    }
    // The in-flight note is gone by now, but the session stays marked as busy, so the next
    // proposal must first find the prompt in the scrollback.
    if (!captured) {
        CORVANE_LOG_INFO("app::approval", "command execution failed", field("chat_id", m.chat_id),
                         field("session", core::escape_line_breaking(id)),
                         field("error", core::escape_line_breaking(captured.error().message())),
                         field("command", loggable(command)));
        co_return std::unexpected(relabelled(std::move(captured.error()), model_id));
    }
    // Recorded before redaction, because the command has run on the device even if its output
    // cannot be passed on.
    m.ledger.record_executed(real_id);
    // The capture has already turned the device's own ellipses into full stops.
    auto text = redacted(*m.redactor, captured->text, false);
    if (!text) co_return std::unexpected(std::move(text.error()));
    // The notes below are appended after the cap, so the cap cannot cut them; the final text may
    // exceed it by their length.
    std::string capped = agent::cap_head_tail(*text, command_output_cap);
    agent::EnvelopeAttributes attributes;
    bool unfinished = false;
    switch (captured->end) {
        case agent::CaptureEnd::quiet:
            // The capture's own finding decides when it has one; the look at the tail counts only
            // when at_prompt is empty. This must come before the note is appended, since the note
            // would then be the tail. Silence at a prompt is the normal end and adds neither
            // attribute nor note.
            if (!captured->at_prompt.value_or(agent::tail_looks_like_prompt(capped))) {
                attributes.emplace_back("capture", "silence");
                capped +=
                    "\n\u2026 [Corvane: the output fell silent without the device's prompt \u2014 the "
                    "command may still be running or waiting for input; further commands on this session "
                    "are refused until its prompt returns] \u2026";
                unfinished = true;
            }
            break;
        case agent::CaptureEnd::timeout:
            attributes.emplace_back("capture", "timeout");
            capped +=
                "\n\u2026 [Corvane: the command was still printing at its deadline and may still be "
                "running; further commands on this session are refused until its prompt returns] \u2026";
            unfinished = true;
            break;
        // The attribute alone tells the model that the output ended with the session. Unfinished
        // stays false, so the busy mark is removed below.
        case agent::CaptureEnd::session_closed:
            attributes.emplace_back("capture", "session-closed");
            break;
    }
    // Paths that returned earlier, through a cancel, an executor error or a failed redaction,
    // never get here and leave the mark to prompt_returned.
    if (!unfinished) {
        std::lock_guard lock(m.unfinished->mutex);
        m.unfinished->sessions.erase(real_id);
    }
    // The byte count is that of the captured text before redaction and capping, so it can differ
    // from the size in the audit line, which measures the framed result.
    CORVANE_LOG_INFO("app::approval", "command execution ended", field("chat_id", m.chat_id),
                     field("session", core::escape_line_breaking(id)),
                     field("end", capture_end_text(captured->end)), field("prompt_returned", !unfinished),
                     field("bytes", captured->text.size()), field("command", loggable(command)));
    co_return agent::tool_result::ProposeCommand{
        agent::frame_session(id, device, attributes, capped, m.envelope_mark), true};
}

// Follows the command path without its session checks: the gate, then the switch or the user, then
// the GET. No busy mark or in-flight note is kept, and no remembered rule applies.
asio::awaitable<Result> ApprovalDispatcher::handle_propose_api_call(std::string model_id, std::string path,
                                                                    CallRecord& record) {
    const std::string real_id = m.ledger.resolve(model_id);
    auto outcome = co_await m.api_executor->gate(real_id, path);
    if (std::holds_alternative<api_gate::SessionNotFound>(outcome)) {
        record.gate = "session not found";
        co_return api_not_run(session_not_found(model_id));
    }
    if (const auto* refused = std::get_if<api_gate::Refused>(&outcome)) {
        record.gate = "deny: " + loggable(refused->reason);
        co_return api_not_run(
            "Corvane's policy gate denied this request \u2014 the controller never received it. " +
            refused->reason);
    }
    record.gate = "allow";
    // Assumed for now; if the user has to be asked, the outcome overwrites it.
    record.decision = "auto-approved";
    // A missing switch means that the user is asked. It is read anew for each call, so a change
    // takes effect at the next one. Relaxed order is enough, as the flag guards no other data.
    if (!m.auto_approve_gets || !m.auto_approve_gets->load(std::memory_order_relaxed)) {
        auto verdict =
            co_await m.approvals->request_api_call_approval(m.chat_id, real_id, path, "allow (GET)");
        if (!verdict) {
            record.decision = "withdrawn";
            co_return std::unexpected(std::move(verdict.error()));
        }
        // Any verdict other than deny counts as approval, including always-allow, which is
        // recorded here as a plain "approve".
        record.decision = verdict->kind == ProposeVerdict::Kind::deny ? "deny" : "approve";
        // A pattern sent with an API verdict is never kept.
        if (verdict->kind == ProposeVerdict::Kind::deny) co_return api_not_run("user denied execution");
    }
    auto body = co_await m.api_executor->run_get(real_id, path);
    if (!body) co_return std::unexpected(relabelled(std::move(body.error()), model_id));
    m.ledger.record_executed(real_id);
    // Defusing and redaction both work on the whole body, and the cap comes last. The body is
    // redacted as JSON, so the text must not be cut or wrapped before this step.
    auto text = redacted(*m.redactor, agent::defuse_notes(*body), true);
    if (!text) co_return std::unexpected(std::move(text.error()));
    // Unlike command output, the response is returned without a session envelope.
    co_return agent::tool_result::ProposeApiCall{agent::cap_json_response(*text, api_output_cap), true};
}

// The answer is passed on as the user gave it; a question that ends without one becomes an error,
// which route records as "withdrawn".
asio::awaitable<Result> ApprovalDispatcher::handle_ask_user(std::string question) {
    auto answer = co_await m.approvals->request_user_input(m.chat_id, std::move(question));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return agent::tool_result::AskUser{std::move(*answer)};
}

// Gives the id to show and the device name. The row's alias wins, then the ledger's, then the real
// id itself. A row with alias "sw1" and device "edge" gives {"sw1", "edge"}; with no row and no
// alias in the ledger, the result is the real id and no device. The list is fetched on each call,
// so the pair can change while a command runs; run_command therefore takes it once and keeps it.
std::pair<std::string, std::optional<std::string>> ApprovalDispatcher::envelope_pair_of(
    const std::string& real_id) const {
    const auto rows = m.sessions->list();
    for (const auto& row : rows) {
        if (row.session_id != real_id) continue;
        if (row.alias) return {*row.alias, row.device};
        return {m.ledger.alias_of(real_id).value_or(real_id), row.device};
    }
    return {m.ledger.alias_of(real_id).value_or(real_id), std::nullopt};
}

bool ApprovalDispatcher::matches_always_allow(const std::string& real_id, std::string_view command) const {
    return always_allow_rule(real_id, command).has_value();
}

// Returns the source of the first matching rule, in the order they were stored, so the log can
// name what admitted the command. A chat and session without rules give no value. The source is
// returned by value, so it stays valid after the lock is released.
std::optional<std::string> ApprovalDispatcher::always_allow_rule(const std::string& real_id,
                                                                 std::string_view command) const {
    std::lock_guard lock(m.always_allow->mutex);
    auto it = m.always_allow->rules.find({m.chat_id, real_id});
    if (it == m.always_allow->rules.end()) return std::nullopt;
    for (const auto& rule : it->second)
        if (rule.matches(command)) return rule.source();
    return std::nullopt;
}

// Despite its name and const, a true answer may change shared state: it removes the busy mark when
// the scrollback shows a prompt again. The mutex is released while the snapshot is taken, so it is
// not held during the call into the session source.
bool ApprovalDispatcher::prompt_returned(const std::string& model_id, const std::string& real_id) const {
    {
        std::lock_guard lock(m.unfinished->mutex);
        // An unmarked session passes without its scrollback being read; not_ready makes its own
        // check afterwards.
        if (!m.unfinished->sessions.contains(real_id)) return true;
    }
    // The user may have ended the program in the terminal since.
    const auto snapshot = m.sessions ? m.sessions->snapshot(model_id) : std::nullopt;
    // A missing snapshot counts as still busy: the mark stays and the command is refused, since
    // nothing shows that the prompt is back.
    if (!snapshot || !agent::tail_looks_like_prompt(snapshot->text)) return false;
    std::lock_guard lock(m.unfinished->mutex);
    m.unfinished->sessions.erase(real_id);
    return true;
}

void ApprovalDispatcher::record_always_allow(const std::string& real_id, policy::Pattern pattern) {
    std::lock_guard lock(m.always_allow->mutex);
    // The first rule for a chat and session creates its list. Patterns are appended without a
    // check for duplicates; a repeated one changes no outcome, as the look-up stops at the first
    // match.
    m.always_allow->rules[{m.chat_id, real_id}].push_back(std::move(pattern));
}

}  // namespace corvane::app::approval
