#pragma once

// Saving a code block of a chat message to a file the user picks. The text is
// written as the interface sends it, without redaction.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/ipc/dispatch.hpp"

namespace corvane::app::chat {

inline constexpr std::size_t max_snippet_bytes = 4u * 1024 * 1024;
inline constexpr std::size_t max_snippet_name_chars = 64;
inline constexpr std::string_view default_snippet_name = "snippet.txt";

// A plain file name from the interface's suggestion: its last path component,
// without control and reserved characters, never empty, never a device name.
std::string sanitize_suggested_name(std::string_view suggested);

// The written path, or null when the user cancelled the dialog.
asio::awaitable<std::expected<Json, std::string>> save_chat_snippet(AppHandle& app, std::string contents,
                                                                    std::string suggested_name);

void add_snippet_commands(std::vector<Command>& commands);

}  // namespace corvane::app::chat
