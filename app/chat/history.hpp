#pragma once

// The persisted form of a chat: its messages and one compact JSON file per
// chat, named by the chat id, in the history folder. Texts and tool results
// are redacted before they are written; tool inputs, the model id and the chat
// id are not. Every function here blocks: callers run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace corvane::app::chat {

namespace chat_message {
struct User {
    std::string text;
    friend bool operator==(const User&, const User&) = default;
};
struct Assistant {
    std::string text;
    friend bool operator==(const Assistant&, const Assistant&) = default;
};
struct ToolUse {
    std::string id;
    std::string name;
    // Sorted by key, so its objects are written in ascending byte order.
    JsonInput input;
    std::string output;
    bool is_error = false;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
};
}  // namespace chat_message

using ChatMessage = std::variant<chat_message::User, chat_message::Assistant, chat_message::ToolUse>;

// "role" first, then the variant's fields in declared order.
Json to_json(const ChatMessage& message);
// One message of a history file; any problem is an error.
std::expected<ChatMessage, std::string> read_chat_message(const JsonInput& value);
// Compact, with non-ASCII characters unescaped and bytes that are not UTF-8
// written as U+FFFD.
std::string compact_text(const Json& value);

struct RestoredChat {
    std::string chat_id;
    std::string model;
    std::vector<ChatMessage> messages;
    std::uint64_t saved_at = 0;
};

inline constexpr std::uint64_t max_history_file_bytes = 8ull * 1024 * 1024;
inline constexpr std::size_t max_restored_messages = 400;
inline constexpr int max_history_depth = 127;

// A UUID in its plain, hyphenated, braced or "urn:uuid:" form, hex of either case.
bool is_uuid_text(std::string_view text);

// Writes the chat's file, replacing it whole. An empty list writes nothing.
std::expected<void, std::string> persist_chat(const std::filesystem::path& folder, std::string_view chat_id,
                                              std::string_view model, std::vector<ChatMessage> messages);

// The newest saved chats (by their saved time), at most `cap`, oldest first.
// Problem files are skipped, most with a warning.
std::vector<RestoredChat> load_all(const std::filesystem::path& folder, std::size_t cap);

// A missing file counts as removed.
std::expected<void, std::string> delete_chat(const std::filesystem::path& folder, std::string_view chat_id);

// The last component of `path` for log records, never the folder.
std::string log_name(const std::filesystem::path& path);

// Seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now_seconds();

// The file text a save writes, for a given time; exposed for tests.
std::expected<std::string, std::string> history_file_text(std::string_view chat_id, std::string_view model,
                                                          std::uint64_t saved_at,
                                                          const std::vector<ChatMessage>& messages);

}  // namespace corvane::app::chat
