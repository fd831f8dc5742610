#pragma once

// What the two cloud relay clients share: the request body with the user's
// own provider key, the reading of the answer's event stream, and the record
// readers of its JSON.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/llm/llm.hpp"
#include "cloud_client/client.hpp"
#include "core/secret_string.hpp"
#include "http/client.hpp"
#include "http/sse.hpp"

namespace corvane::agent::llm::relay {

// The body as sent: `body`'s members in ascending byte order, compact. With a
// key, "_byok" and "_byok_key" lead (no other member name sorts before '_'
// here) and the whole text is a secret that never leaves wiped buffers.
cloud_client::RequestBody finish_body(const Json& body, const std::optional<core::SecretString>& byok_key);

// What one poll of an answer's parser gives.
struct NeedMore {};
struct Ended {};
using Poll = std::variant<NeedMore, Ended, LlmItem>;

// The event-stream reader over the body's pieces as they arrive.
class SseFeed {
public:
    struct BodyEnd {};
    struct Failed {
        std::string detail;
    };
    using Taken = std::variant<http::SseEvent, NeedMore, BodyEnd, Failed>;

    void push(std::string_view bytes);
    void finish();
    void read_failed(std::string detail);

    // Whole events first; then the reader's failure, the body's end, or a
    // wait for more bytes.
    Taken take();

private:
    http::SseReader m_sse;
    std::optional<std::string> m_error;
    bool m_body_done = false;
};

// An answer's stream: `Parser` has push/finish/read_failed and poll.
template <class Parser>
class RelayStream final : public LlmStream {
public:
    explicit RelayStream(http::Response body) : m_body(std::move(body)) {}

    asio::awaitable<std::optional<LlmItem>> next() override {
        for (;;) {
            Poll polled = m_parser.poll();
            if (auto* item = std::get_if<LlmItem>(&polled)) co_return std::move(*item);
            if (std::holds_alternative<Ended>(polled)) co_return std::nullopt;
            auto piece = co_await m_body.read_some();
            if (!piece)
                m_parser.read_failed(piece.error().message());
            else if (*piece)
                m_parser.push(**piece);
            else
                m_parser.finish();
        }
    }

private:
    http::Response m_body;
    Parser m_parser;
};

// Record readers: a record that is not an object is refused as "expected
// struct" + its name, as is a nested one under its member's name.
std::expected<void, std::string> expect_record(const JsonInput& value, std::string_view record);
// The nested record, or nullptr when it is missing (or null, when
// `null_is_absent`).
std::expected<const JsonInput*, std::string> nested_record(const JsonInput& object, std::string_view key,
                                                           std::string_view record, bool null_is_absent);
std::expected<std::uint32_t, std::string> required_u32(const JsonInput& object, std::string_view key);

}  // namespace corvane::agent::llm::relay
