#pragma once

// How the shell answers one page call.

#include <expected>
#include <functional>
#include <string>

#include "shell/bridge.hpp"

namespace corvane::shell {

// Answers one page call exactly once, from any thread: a value, or an error value.
using Reply = std::move_only_function<void(std::expected<Json, Json>)>;

// The error answer of a call: its text, as the page receives it.
inline std::expected<Json, Json> failure(std::string text) {
    return std::unexpected(Json(std::move(text)));
}

}  // namespace corvane::shell
