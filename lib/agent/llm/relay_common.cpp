/*
 * Builds the relay request body, optionally led by the user's provider key, and reads the relay's
 * answer back. SseFeed buffers body bytes and hands out events through take(), while the record
 * readers check the JSON inside them and return errors as text.
 */
#include "agent/llm/relay_common.hpp"

#include <fmt/format.h>

#include "agent/llm/wire.hpp"
#include "core/json_text.hpp"

namespace corvane::agent::llm::relay {

// Splices the key into the finished text, so `body` must be an object without "_byok" members.
// With key k, {"model":"m"} becomes {"_byok":true,"_byok_key":"k","model":"m"}.
cloud_client::RequestBody finish_body(const Json& body, const std::optional<core::SecretString>& byok_key) {
    std::string text = sorted_json(body).dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!byok_key) return cloud_client::RequestBody::plain(std::move(text));
    core::SecretString out;
    out.reserve(text.size() + byok_key->size() * 6 + 32);
    out.append(R"({"_byok":true,"_byok_key":)");
    // The escaping nlohmann's writer uses: the key's member reads like every
    // other string of the body.
    core::append_json_string(out, byok_key->view());
    // The text's opening brace is dropped because the prefix already has one. An empty body leaves
    // just "}", where a comma would make the JSON invalid.
    std::string_view rest = text;
    rest.remove_prefix(1);
    if (rest != "}") out.push_back(',');
    out.append(rest);
    return cloud_client::RequestBody::secret(std::move(out));
}

// Keeps the first error only; later ones are usually its consequences.
void SseFeed::push(std::string_view bytes) {
    if (auto fed = m_sse.push(bytes); !fed && !m_error) m_error = fed.error().message();
}

void SseFeed::finish() {
    m_body_done = true;
    if (auto fed = m_sse.finish(); !fed && !m_error) m_error = fed.error().message();
}

void SseFeed::read_failed(std::string detail) {
    if (!m_error) m_error = std::move(detail);
}

// The error and the end are not cleared, so once the events run out, repeated calls give the same
// answer.
SseFeed::Taken SseFeed::take() {
    if (auto event = m_sse.next()) return std::move(*event);
    if (m_error) return Failed{*m_error};
    if (m_body_done) return BodyEnd{};
    return NeedMore{};
}

std::expected<void, std::string> expect_record(const JsonInput& value, std::string_view record) {
    if (!value.is_object()) return std::unexpected(fmt::format("invalid type: expected struct {}", record));
    return {};
}

std::expected<const JsonInput*, std::string> nested_record(const JsonInput& object, std::string_view key,
                                                           std::string_view record, bool null_is_absent) {
    auto found = wire::member(object, key, null_is_absent);
    if (!found) return std::unexpected(found.error());
    if (*found && !(*found)->is_object())
        return std::unexpected(fmt::format("invalid type for `{}`: expected struct {}", key, record));
    return *found;
}

std::expected<std::uint32_t, std::string> required_u32(const JsonInput& object, std::string_view key) {
    auto found = wire::member(object, key, false);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(fmt::format("missing field `{}`", key));
    const JsonInput& v = **found;
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX)
        return std::unexpected(fmt::format("invalid value for `{}`: expected a u32", key));
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

}  // namespace corvane::agent::llm::relay
