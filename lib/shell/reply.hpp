#pragma once

// How the shell answers one page call.

#include <concepts>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "shell/bridge.hpp"

namespace corvane::shell {

// A successful answer that is JSON text already: one complete value written by
// this program's own serialisers (the core's text writers), never text that came
// from the page. The shell places it in the reply as it is, so a large listing
// reaches the page without being built and dumped as a tree again.
class JsonText {
public:
    // `text` must be one JSON value as our writers produce it (valid UTF-8);
    // builds with assertions check that it parses.
    static JsonText ours(std::string text);

    const std::string& text() const& { return m_text; }
    std::string text() && { return std::move(m_text); }

private:
    explicit JsonText(std::string text) : m_text(std::move(text)) {}
    std::string m_text;
};

// Answers one page call exactly once, from any thread: a value, or an error value;
// where the answer's receiver takes it, a value as JSON text of our own.
class Reply {
public:
    using Fn = std::move_only_function<void(std::expected<Json, Json>)>;
    using TextFn = std::move_only_function<void(JsonText)>;

    Reply() = default;
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Reply> && std::constructible_from<Fn, F&&>) Reply(F&& fn)
        : m_fn(std::forward<F>(fn)) {}
    Reply(Fn fn, TextFn text) : m_fn(std::move(fn)), m_text(std::move(text)) {}

    explicit operator bool() const { return static_cast<bool>(m_fn); }

    void operator()(std::expected<Json, Json> result) { m_fn(std::move(result)); }

    // Whether text reaches the receiver as it is; otherwise it is parsed first.
    bool takes_text() const { return static_cast<bool>(m_text); }
    void operator()(JsonText text);

private:
    Fn m_fn;
    TextFn m_text;
};

// The error answer of a call: its text, as the page receives it.
inline std::expected<Json, Json> failure(std::string text) {
    return std::unexpected(Json(std::move(text)));
}

}  // namespace corvane::shell
