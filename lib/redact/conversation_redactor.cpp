/*
 * Redacts the text of one agent turn with numbered markers. The plain and the JSON path both end
 * in redact_impl, whose callback asks number() for the ordinal; the JSON path's two earlier steps
 * ask the same method, so one table and one counter serve them all. The shared wrapper only
 * forwards, and with_redactor holds the lock around the call.
 */
#include "redact/conversation_redactor.hpp"

#include <limits>

#include <fmt/format.h>

#include "redact/json_members.hpp"
#include "redact/values.hpp"

namespace corvane::redact {

ConversationRedactor::ConversationRedactor() : m_catalogue(Catalogue::standard()) {
}

std::string ConversationRedactor::redact(std::string_view text) {
    return redact_impl(text, {});
}

std::string ConversationRedactor::redact_json(std::string_view text) {
    const auto numbered = [this](std::string_view name, std::string_view secret) {
        return fmt::format("[REDACTED:{}#{}]", name, number(name, secret));
    };
    // Member values first, by name; then each value wherever else it stands
    // (a cookie the endpoint echoes in a header line), then the catalogue.
    std::vector<core::SecretString> found;
    std::string members = redact_json_members(text, [&](std::string_view name, std::string_view secret) {
        found.emplace_back(secret);
        return numbered(name, secret);
    });
    if (!found.empty()) {
        std::vector<NamedValue> values;
        // Each value goes in under kJsonSecretName, the name redacted_value gives the marker, so
        // number() finds the entry already made: a password that is #3 as a member is #3 in a
        // header line too.
        for (const auto& f : found) values.push_back({kJsonSecretName, f.view()});
        replace_values(members, values, numbered, ValueBounds::token);
    }
    return redact_impl(members, {});
}

void ConversationRedactor::clear() noexcept {
    // Table and counter are reset together; restarting the counter over kept entries would give
    // two secrets one number.
    m_ordinals.clear();
    m_next_ordinal = 1;
}

std::uint32_t ConversationRedactor::number(std::string_view name, std::string_view secret) {
    if (auto known = m_ordinals.find(name, secret)) return *known;
    const std::uint32_t n = m_next_ordinal;
    // The counter stays at its maximum instead of wrapping to 0.
    if (m_next_ordinal < std::numeric_limits<std::uint32_t>::max()) ++m_next_ordinal;
    m_ordinals.insert(name, secret, n);
    return n;
}

std::string ConversationRedactor::redact_impl(std::string_view text, std::span<const std::string_view> skip) {
    return m_catalogue->redact_settled(
        text, skip,
        [this](std::string_view name, std::string_view secret) {
            return fmt::format("[REDACTED:{}#{}]", name, number(name, secret));
        },
        Catalogue::Prefilter::use, Catalogue::Form::as_shown);
}

std::expected<std::string, RedactError> SharedConversationRedactor::redact(std::string_view text) {
    return with_redactor([text](ConversationRedactor& r) { return r.redact(text); });
}

std::expected<std::string, RedactError> SharedConversationRedactor::redact_json(std::string_view text) {
    return with_redactor([text](ConversationRedactor& r) { return r.redact_json(text); });
}

}  // namespace corvane::redact
