/*
 * Holds the shared behaviour behind the model interface: usage sums, prompt flattening, error
 * texts and codes, and the JSON forms used for request bodies. An LlmError keeps its kind and raw
 * parts, and message builds the shown text from them only when asked. Error codes come by two
 * paths: relay_error_event reads one when the error is made, service_code reads one from a status
 * body on each call. Both go through error_code_of, so they accept the same shapes.
 */
#include "agent/llm/llm.hpp"

#include "core/uuid.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace corvane::agent::llm {

namespace {
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares against max - b because a + b could already have wrapped: with a at max - 5 and b
    // at 10, a is above max - 10, so the result is max and not 4.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}
}  // namespace

TokenUsage& TokenUsage::operator+=(const TokenUsage& other) {
    input_uncached = saturating_add(input_uncached, other.input_uncached);
    input_cache_write = saturating_add(input_cache_write, other.input_cache_write);
    input_cache_read = saturating_add(input_cache_read, other.input_cache_read);
    output = saturating_add(output, other.output);
    return *this;
}

std::string SystemPromptInput::as_plain_text() const {
    if (const auto* plain = std::get_if<Plain>(&value)) return plain->text;
    std::string out;
    // A section "a" and a section "a\n" both come out as "a\n\n", and an empty one as "\n\n". A
    // text that already ends in an empty line still gets one more newline.
    for (const auto& section : std::get<Sections>(value)) {
        out += section.text;
        if (section.text.empty() || section.text.back() != '\n') out += '\n';
        out += '\n';
    }
    return out;
}

std::string LlmError::message() const {
    switch (m_kind) {
        case LlmErrorKind::cloud:
            return m_cloud ? m_cloud->message() : m_detail;
        case LlmErrorKind::malformed_stream:
            return fmt::format("provider returned malformed SSE: {}", m_detail);
        case LlmErrorKind::stream_ended_early:
            return "stream ended before a Completed event";
        case LlmErrorKind::local_model:
        case LlmErrorKind::local_unreachable:
        case LlmErrorKind::local_context_truncated:
            return fmt::format("local model error: {}", m_detail);
        case LlmErrorKind::context_window_exceeded:
            return fmt::format(
                "context window exceeded: conversation ≈{} tokens does not fit the local model window of {}. "
                "Recover context instead of retrying the same read: use read_scrollback with a small "
                "max_bytes "
                "(or its match parameter) rather than re-reading whole rings, and prefer commands whose "
                "output "
                "answers the question directly",
                m_estimated_tokens, m_window);
        case LlmErrorKind::instructions_dont_fit:
            return fmt::format(
                "context window too small: the local model's window of {} tokens cannot hold Corvane's "
                "instructions (≈{} tokens) and room for an answer. Raise the endpoint's context size to at "
                "least {} tokens in Settings → Local models",
                m_window, m_estimated_tokens, m_needed);
    }
    return m_detail;
}

namespace {

// The code of a service's or provider's error object: {"error": "code"} or
// {"error": {"type": "code", ...}}.
std::string error_code_of(std::string_view text) {
    // With exceptions off, text that isn't JSON gives a discarded value, so a plain-text error
    // body simply has no code.
    const JsonInput value = JsonInput::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return {};
    const auto error = value.find("error");
    if (error == value.end()) return {};
    if (error->is_string()) return error->get<std::string>();
    if (error->is_object())
        if (const auto type = error->find("type"); type != error->end() && type->is_string())
            return type->get<std::string>();
    return {};
}

}  // namespace

LlmError LlmError::relay_error_event(std::string data) {
    // The data is copied into the detail and not moved, since the next line still parses it.
    LlmError e{LlmErrorKind::malformed_stream, fmt::format("provider error: {}", data)};
    e.m_code = error_code_of(data);
    return e;
}

std::string LlmError::service_code() const {
    // Other kinds fall through to m_code, which stays empty unless relay_error_event set it.
    if (m_cloud && m_cloud->kind() == cloud_client::ErrorKind::status) return error_code_of(m_cloud->body());
    return m_code;
}

std::string new_uuid_v4() {
    return core::new_uuid_v4();
}

Json sorted_json(const Json& value) {
    if (value.is_object()) {
        // Holds pointers to the members to avoid copying whole subtrees before the sort; they stay
        // valid because value isn't changed here.
        std::vector<std::pair<std::string, const Json*>> members;
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        Json out = Json::object();
        for (const auto& [key, v] : members) out[key] = sorted_json(*v);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        // Elements keep their places, as array order carries meaning; only the objects inside them
        // are reordered.
        for (const auto& v : value) out.push_back(sorted_json(v));
        return out;
    }
    return value;
}

std::optional<std::string> compact_json(const Json& value) {
    try {
        // dump throws on a string that isn't valid UTF-8.
        return value.dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace corvane::agent::llm
