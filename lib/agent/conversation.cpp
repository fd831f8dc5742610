/*
 * Holds the history of one conversation and derives from it what the model is sent. User texts and
 * tool results pass through the redactor before they are stored, whether they are recorded one by
 * one or restored together. For a request, the whole message list is rebuilt from the history, and
 * old, large tool results are replaced by short notes in that copy while the stored messages stay
 * whole. The system prompt is likewise built anew from the sessions and captures listed at the
 * time of the call.
 */
#include "agent/conversation.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

namespace corvane::agent {

namespace {

// Results beyond this many newest output-bearing ones may be pruned.
constexpr std::size_t kept_whole = 6;
// A content of exactly this many bytes is still sent whole.
constexpr std::size_t prune_above = 2048;
// Counts characters, not bytes: 48 characters of four bytes each take 192 bytes.
constexpr std::size_t breadcrumb_chars = 48;

// Decides which results count towards the newest six and may be pruned. Each kind named here needs
// its own wording in `pruning_note`, whose last branch takes whatever remains for a QueryCapture
// and would throw on another kind.
bool output_bearing(const ToolResult& result) {
    return std::holds_alternative<tool_result::ReadScrollback>(result) ||
           std::holds_alternative<tool_result::ProposeCommand>(result) ||
           std::holds_alternative<tool_result::ProposeApiCall>(result) ||
           std::holds_alternative<tool_result::QueryCapture>(result);
}

// Length of the UTF-8 sequence that `lead` starts, 0 for a byte that cannot
// start one.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII. Refusing them here is why `decode`
    // checks just the three- and four-byte lengths for overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Decodes the character at `at`; nullopt for bytes that are not UTF-8.
std::optional<char32_t> decode(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = sequence_length(lead);
    // Covers a sequence cut off by the end of the text as well as a bad lead byte. A length of 1
    // lets the caller step over one byte and try again at the next.
    if (length == 0 || at + length > text.size()) {
        length = 1;
        return std::nullopt;
    }
    if (length == 1) return lead;
    // Keeps the payload bits of the lead byte. For C3 A9 the length is 2, the mask 0xFF >> 3 =
    // 0x1F and the start value 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
    char32_t cp = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if ((byte & 0xC0) != 0x80) {
            length = 1;
            return std::nullopt;
        }
        cp = (cp << 6) | (byte & 0x3F);
    }
    // Well-formed bytes can still spell no valid character: E0 81 9D would give 0x5D, which
    // belongs in one byte, and ED A0 80 would give the surrogate 0xD800.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        length = 1;
        return std::nullopt;
    }
    return cp;
}

// What of a model- or device-given value may go into a note: no control
// characters, nothing that could close the note's brackets or backquotes, at
// most 48 characters and never part of one.
std::string clean(std::string_view value) {
    std::string out;
    std::size_t kept = 0;
    // Only kept characters use up the limit, so a run of dropped ones does not shorten what
    // follows it.
    for (std::size_t at = 0; at < value.size() && kept < breadcrumb_chars;) {
        std::size_t length = 0;
        const auto cp = decode(value, at, length);
        const bool dropped =
            !cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F) || *cp == '[' || *cp == ']' || *cp == '`';
        if (!dropped) {
            out.append(value.substr(at, length));
            ++kept;
        }
        at += length;
    }
    return out;
}

// The pointer refers into `input` and lives no longer than it does. A missing member and one that
// is not a string both give nullptr.
const std::string* string_member(const Json& input, std::string_view name) {
    if (!input.is_object()) return nullptr;
    const auto it = input.find(name);
    if (it == input.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

using DeviceMap = std::unordered_map<std::string, std::string>;

// Says what the pruned call was about, with a leading space so that it fits straight after the
// note's opening words. A session_id of `s1` on device `r1` with the command `show version` gives
// " on s1 (r1), command `show version`". Without an input or a string session_id it is empty, and
// the note still reads as a sentence.
std::string breadcrumb_binding(const Json* input, const DeviceMap& by_alias, const DeviceMap& by_id) {
    if (!input) return {};
    const std::string* session_id = string_member(*input, "session_id");
    if (!session_id) return {};
    std::string out = " on " + clean(*session_id);
    const std::string* device = nullptr;
    // The model may name a session by alias or by id; when the same string is both, the alias
    // decides.
    if (const auto a = by_alias.find(*session_id); a != by_alias.end()) {
        device = &a->second;
    } else if (const auto d = by_id.find(*session_id); d != by_id.end()) {
        device = &d->second;
    }
    if (device) out += " (" + clean(*device) + ")";
    if (const std::string* command = string_member(*input, "command")) {
        out += ", command `" + clean(*command) + "`";
    } else if (const std::string* path = string_member(*input, "path")) {
        out += ", GET " + clean(*path);
    }
    return out;
}

std::string_view flag(bool value) {
    return value ? "true" : "false";
}

// `length` is the size of the serialised result being replaced, not of the raw output inside it.
std::string pruning_note(const ToolResult& result, const std::string& breadcrumb, std::size_t length) {
    if (const auto* r = std::get_if<tool_result::ReadScrollback>(&result))
        return fmt::format(
            "[Corvane pruned an earlier read_scrollback result{}: {} bytes elided to save context "
            "(truncated={}). "
            "Re-run read_scrollback on this session to see it again.]",
            breadcrumb, length, flag(r->truncated));
    if (const auto* r = std::get_if<tool_result::ProposeCommand>(&result))
        return fmt::format(
            "[Corvane pruned an earlier command output{}: {} bytes elided to save context (executed={}). The "
            "full "
            "output is in the device scrollback — re-run read_scrollback on this session to recover it.]",
            breadcrumb, length, flag(r->executed));
    if (const auto* r = std::get_if<tool_result::ProposeApiCall>(&result))
        return fmt::format(
            "[Corvane pruned an earlier API response{}: {} bytes elided to save context (executed={}). "
            "Re-run "
            "read_scrollback on this API session to see it again.]",
            breadcrumb, length, flag(r->executed));
    const auto& r = std::get<tool_result::QueryCapture>(result);
    return fmt::format(
        "[Corvane pruned an earlier query_capture result: {} bytes elided to save context (truncated={}). "
        "Re-run "
        "the same query_capture call to see it again.]",
        length, flag(r.truncated));
}

// A result that cannot be written becomes a text in its own place, so one bad entry does not stop
// the whole request from being built.
std::string serialise(const ToolResult& result) {
    try {
        return write_tool_result(result);
    } catch (const std::exception& e) {
        return fmt::format("(internal: failed to serialize tool result: {})", e.what());
    }
}

}  // namespace

Conversation::Conversation(std::shared_ptr<ToolDispatcher> dispatcher,
                           std::shared_ptr<const ScrollbackSource> sessions,
                           std::shared_ptr<redact::SharedConversationRedactor> redactor, PolicyList policies)
    : m_dispatcher(std::move(dispatcher)),
      m_sessions(std::move(sessions)),
      m_policies(std::move(policies)),
      m_redactor(std::move(redactor)) {
    // A conversation without a redactor would let text through unread.
    if (!m_redactor) m_redactor = std::make_shared<redact::SharedConversationRedactor>();
    // Puts the policies in tag order whatever order the caller gave; the stable sort keeps
    // policies with equal tags in their given order.
    std::stable_sort(m_policies.begin(), m_policies.end(),
                     [](const auto& a, const auto& b) { return a.first.tag() < b.first.tag(); });
}

// Moves the whole conversation out, so the caller must go on with the returned object and not the
// one it was called on.
Conversation Conversation::with_captures(std::shared_ptr<const CaptureSource> captures) && {
    m_captures = std::move(captures);
    return std::move(*this);
}

Conversation Conversation::with_envelope_mark(std::string mark) && {
    m_envelope_mark = std::move(mark);
    return std::move(*this);
}

// The ids in `tool_uses` are what later ties a tool result to its input when a pruning note is
// written.
void Conversation::record_assistant_with_tools(std::optional<std::string> text,
                                               std::vector<llm::ToolUseBlock> tool_uses) {
    m_messages.emplace_back(conversation_message::AssistantWithTools{std::move(text), std::move(tool_uses)});
}

namespace {

// The texts of a result that carry what a device, a controller, a capture or
// the user wrote, and whether each is JSON.
template <class F>
void for_each_text(ToolResult& result, F&& f) {
    // Hands out references, so the callback can replace the texts in place. The last branch takes
    // every remaining kind and needs an `answer` member, so a new kind without one fails to
    // compile until it gets its own branch.
    std::visit(
        [&](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, tool_result::ListOpenSessions>) {
                for (auto& s : r.sessions) f(s.device_id, false);
            } else if constexpr (std::is_same_v<T, tool_result::ReadScrollback>) {
                f(r.text, r.from_api_session);
            } else if constexpr (std::is_same_v<T, tool_result::QueryCapture>) {
                f(r.text, false);
            } else if constexpr (std::is_same_v<T, tool_result::ProposeCommand>) {
                f(r.output, false);
            } else if constexpr (std::is_same_v<T, tool_result::ProposeApiCall>) {
                f(r.output, true);
            } else {
                f(r.answer, false);
            }
        },
        result);
}

}  // namespace

// An outcome that is already a text stays a text. In a result, each text is redacted in place; the
// first failure discards the whole result and returns the redactor's message instead, which
// callers recognise by the outcome now holding a string.
ToolOutcome Conversation::admit(ToolOutcome outcome) const {
    if (auto* text = std::get_if<std::string>(&outcome)) return admit_text(std::move(*text));
    auto& result = std::get<ToolResult>(outcome);
    std::optional<std::string> failure;
    for_each_text(result, [&](std::string& text, bool json) {
        if (failure) return;
        auto redacted = json ? m_redactor->redact_json(text) : m_redactor->redact(text);
        if (redacted)
            text = std::move(*redacted);
        else
            failure = redacted.error().message();
    });
    // Nothing of a result that could not be read through the redactor goes on.
    if (failure) return std::move(*failure);
    return outcome;
}

// When redaction fails, the error's message takes the place of the text, so the original is not
// passed on.
std::string Conversation::admit_text(std::string text) const {
    auto redacted = m_redactor->redact(text);
    return redacted ? std::move(*redacted) : redacted.error().message();
}

// The returned reference points into the stored history, so it must be used before another message
// is recorded or the history is restored. It shows the result as admitted, which may differ from
// what was passed in.
const ToolOutcome& Conversation::record_tool_result(std::string_view tool_use_id, ToolOutcome result) {
    ToolOutcome admitted = admit(std::move(result));
    // Read after admission, so a result that failed redaction counts as an error too, and before
    // `admitted` is moved from.
    const bool is_error = std::holds_alternative<std::string>(admitted);
    auto& recorded = m_messages.emplace_back(
        conversation_message::ToolResult{std::string(tool_use_id), std::move(admitted), is_error});
    return std::get<conversation_message::ToolResult>(recorded).result;
}

void Conversation::record_user(std::string text) {
    m_messages.emplace_back(conversation_message::User{admit_text(std::move(text))});
}

// Replaces the history rather than adding to it. User texts and tool results go through the
// redactor again; assistant messages are taken as they are.
void Conversation::restore(std::vector<Message> messages) {
    for (auto& message : messages) {
        if (auto* user = std::get_if<conversation_message::User>(&message)) {
            user->text = admit_text(std::move(user->text));
        } else if (auto* result = std::get_if<conversation_message::ToolResult>(&message)) {
            // Must be read before the next line moves the outcome away. It separates a result that
            // admission turned into an error text from an entry that was a text all along, whose
            // stored `is_error` is kept.
            const bool was_result = std::holds_alternative<ToolResult>(result->result);
            result->result = admit(std::move(result->result));
            if (was_result && std::holds_alternative<std::string>(result->result)) result->is_error = true;
        }
    }
    m_messages = std::move(messages);
}

std::vector<llm::LlmMessage> Conversation::to_llm_messages() const {
    // Which results may be pruned: all output-bearing ones but the newest few.
    std::vector<std::size_t> bearing;
    // Error texts and kinds without output are skipped, so they do not push a real output out of
    // the newest six.
    for (std::size_t i = 0; i < m_messages.size(); ++i) {
        const auto* m = std::get_if<conversation_message::ToolResult>(&m_messages[i]);
        if (!m) continue;
        const auto* result = std::get_if<ToolResult>(&m->result);
        if (result && output_bearing(*result)) bearing.push_back(i);
    }
    std::vector<bool> prunable(m_messages.size(), false);
    // With nine such results the oldest three become prunable. The test comes first because the
    // sizes are unsigned: 4 - 6 would wrap to a huge count.
    if (bearing.size() > kept_whole)
        for (std::size_t k = 0; k < bearing.size() - kept_whole; ++k) prunable[bearing[k]] = true;

    // The input of each call, by id; a later call with the same id wins.
    std::unordered_map<std::string, const Json*> inputs;
    // The pointers refer into `m_messages`, which this const method leaves unchanged while they
    // are in use.
    for (const auto& message : m_messages)
        if (const auto* m = std::get_if<conversation_message::AssistantWithTools>(&message))
            for (const auto& block : m->tool_uses) inputs[block.id] = &block.input;

    DeviceMap by_alias;
    DeviceMap by_id;
    // Without a session source both maps stay empty, and the notes simply name no device.
    if (m_sessions) {
        for (const auto& meta : m_sessions->list()) {
            if (meta.alias) by_alias[*meta.alias] = meta.device;
            by_id[meta.session_id] = meta.device;
        }
    }

    std::vector<llm::LlmMessage> out;
    out.reserve(m_messages.size());
    for (std::size_t i = 0; i < m_messages.size(); ++i) {
        std::visit(
            [&](const auto& m) {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, conversation_message::User>) {
                    out.emplace_back(llm::message::User{m.text});
                } else if constexpr (std::is_same_v<T, conversation_message::Assistant>) {
                    out.emplace_back(llm::message::Assistant{m.text});
                } else if constexpr (std::is_same_v<T, conversation_message::AssistantWithTools>) {
                    out.emplace_back(llm::message::AssistantWithTools{m.text, m.tool_uses});
                } else {
                    const auto* result = std::get_if<ToolResult>(&m.result);
                    // Serialised before the decision to prune, because the limit applies to the
                    // written form and the note reports its size.
                    std::string content = result ? serialise(*result) : std::get<std::string>(m.result);
                    // All three must hold: an error text is never pruned, nor is one of the newest
                    // six however large. An older result of 2048 bytes goes out whole, one of 2049
                    // as a note.
                    if (result && prunable[i] && content.size() > prune_above) {
                        const auto input = inputs.find(m.tool_use_id);
                        const std::string crumb = breadcrumb_binding(
                            input == inputs.end() ? nullptr : input->second, by_alias, by_id);
                        content = pruning_note(*result, crumb, content.size());
                    }
                    // The id and the error flag are sent even when the content was pruned, so the
                    // call still has its matching result.
                    out.emplace_back(llm::message::ToolResult{m.tool_use_id, std::move(content), m.is_error});
                }
            },
            m_messages[i]);
    }
    return out;
}

// A source that is not set counts as an empty list. Both lists are fetched on each call, so a
// session or capture opened between two rounds appears in the next prompt.
SystemPrompt Conversation::system_prompt() const {
    const auto sessions = m_sessions ? m_sessions->list() : std::vector<SessionMeta>{};
    const auto captures = m_captures ? m_captures->list() : std::vector<CaptureMeta>{};
    return build_with_captures(sessions, m_policies, captures, m_envelope_mark);
}

}  // namespace corvane::agent
