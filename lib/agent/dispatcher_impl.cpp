#include "agent/dispatcher_impl.hpp"

#include <algorithm>

#include "agent/text.hpp"
#include "rt/blocking.hpp"

namespace corvane::agent {

namespace {

// The last `max_bytes` of `text`, starting on a character boundary.
std::string_view tail_within(std::string_view text, std::uint64_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t start = text.size() - static_cast<std::size_t>(max_bytes);
    while (start < text.size() && is_continuation(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

AgentError redactor_failed(const redact::RedactError& error) {
    return AgentError::dispatcher(error.message());
}

}  // namespace

DefaultDispatcher::DefaultDispatcher(std::shared_ptr<const ScrollbackSource> sessions,
                                     std::shared_ptr<redact::SharedConversationRedactor> redactor)
    : m_sessions(std::move(sessions)), m_redactor(std::move(redactor)) {
}

DefaultDispatcher DefaultDispatcher::with_captures(std::shared_ptr<const CaptureSource> captures) && {
    m_captures = std::move(captures);
    return std::move(*this);
}

DefaultDispatcher DefaultDispatcher::with_envelope_mark(std::string mark) && {
    m_mark = std::move(mark);
    return std::move(*this);
}

asio::awaitable<std::expected<ToolResult, AgentError>> DefaultDispatcher::dispatch(ToolCall call) {
    if (std::holds_alternative<QueryCaptureInput>(call) && m_captures) {
        // A capture query reads the capture file: off the runtime's workers. The
        // copy owns what the query uses, should this turn stop waiting.
        auto query = [self = *this, call = std::move(call)] { return self.execute(call); };
        co_return co_await rt::spawn_blocking(std::move(query));
    }
    co_return execute(call);
}

std::expected<ToolResult, AgentError> DefaultDispatcher::execute(const ToolCall& call) const {
    if (std::holds_alternative<ListOpenSessionsInput>(call)) return list_sessions();
    if (const auto* read = std::get_if<ReadScrollbackInput>(&call)) return read_scrollback(*read);
    if (const auto* query = std::get_if<QueryCaptureInput>(&call)) return query_capture(*query);
    return std::unexpected(AgentError::not_implemented(std::string(tool_name(call))));
}

std::expected<ToolResult, AgentError> DefaultDispatcher::list_sessions() const {
    tool_result::ListOpenSessions result;
    for (const auto& meta : m_sessions->list()) {
        result.sessions.push_back(SessionSummary{
            .session_id = meta.alias.value_or(meta.session_id),
            .device_id = meta.device,
            .vendor = std::string(meta.vendor.tag()),
            .kind = std::string(display_text(meta.kind)),
            .opened_at = meta.opened_at,
        });
    }
    return result;
}

std::expected<ToolResult, AgentError> DefaultDispatcher::read_scrollback(
    const ReadScrollbackInput& input) const {
    auto snapshot = m_sessions->snapshot(input.session_id);
    if (!snapshot) return std::unexpected(AgentError::session_not_found(input.session_id));

    // Notes are added below; the session's own text cannot carry their form.
    // The needle and the cap work on the redacted text as the model will read
    // it: a needle must not find a secret by its value, nor a cap cut one in
    // two. The conversation redacts the result again as it joins.
    const std::string device_text = defuse_notes(snapshot->text);
    auto redacted =
        snapshot->from_api_session ? m_redactor->redact_json(device_text) : m_redactor->redact(device_text);
    if (!redacted) return std::unexpected(redactor_failed(redacted.error()));

    std::optional<MatchFiltered> filtered;
    if (input.match)
        filtered = match_filter(*redacted, *input.match, std::min(input.context_lines, max_context_lines));
    const std::string_view whole = filtered ? std::string_view(filtered->text) : std::string_view(*redacted);
    const bool filter_cut = filtered && filtered->text.size() < redacted->size();

    const std::string_view part = tail_within(whole, input.max_bytes);
    const std::string capped = cap_head_tail(part, scrollback_cap);

    // The envelope names the session as the chat does; a session that closed
    // meanwhile keeps the id the call gave.
    std::string shown = input.session_id;
    std::optional<std::string> device;
    const auto listed = m_sessions->list();
    auto found =
        std::ranges::find_if(listed, [&](const SessionMeta& m) { return m.alias == input.session_id; });
    if (found == listed.end())
        found = std::ranges::find_if(listed,
                                     [&](const SessionMeta& m) { return m.session_id == input.session_id; });
    if (found != listed.end()) {
        shown = found->alias.value_or(found->session_id);
        device = found->device;
    }

    tool_result::ReadScrollback result;
    result.text = frame_session(shown, device, {}, capped, m_mark);
    result.truncated =
        snapshot->truncated || filter_cut || whole.size() > input.max_bytes || part.size() > scrollback_cap;
    if (filtered) result.total_matched = filtered->matched;
    result.from_api_session = snapshot->from_api_session;
    return result;
}

std::expected<ToolResult, AgentError> DefaultDispatcher::query_capture(const QueryCaptureInput& input) const {
    if (!m_captures) return std::unexpected(AgentError::not_implemented("query_capture"));
    auto answer = m_captures->query(input.capture_id, input.query);
    if (!answer) return std::unexpected(AgentError::invalid_arguments(answer.error().message()));

    auto redacted = m_redactor->redact(defuse_notes(answer->text));
    if (!redacted) return std::unexpected(redactor_failed(redacted.error()));

    tool_result::QueryCapture result;
    result.text =
        frame_capture(input.capture_id.value_or("open"), cap_head_tail(*redacted, capture_cap), m_mark);
    result.total_matched = answer->total_matched;
    result.truncated = answer->truncated || redacted->size() > capture_cap;
    return result;
}

}  // namespace corvane::agent
