#pragma once

// The page <-> shell protocol (described in bridge.md): what the page posts, what
// the shell replies and how events reach the page. Pure text handling, no GTK.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace corvane::shell {

using Json = corvane::Json;

inline constexpr std::string_view message_handler_name = "corvane";

struct InvokeMessage {
    std::string cmd;
    Json args = Json::object();
};

struct PluginMessage {
    std::string plugin;
    std::string op;
    Json args = Json::object();
};

struct EmitMessage {
    std::string event;
    Json payload;
};

using PageMessage = std::variant<InvokeMessage, PluginMessage, EmitMessage>;

std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

// The reply text of one message: {"ok":value} or {"err":value}.
std::string reply_text(const std::expected<Json, Json>& result);
// The reply text of a value that is JSON text already (valid UTF-8): {"ok":json},
// the text as it is but for its non-ASCII characters, escaped as dump_json
// escapes them. The page gets the same bytes as from the value's tree, and all
// ASCII: the web engine takes such a string several times faster.
std::string ok_reply_text(std::string_view json);

// The script that hands one event to the page: a flat payload as an object
// literal, any other as a JSON string the page parses.
std::string event_script(std::string_view event, const Json& payload);

// Injected at document start, before any page script: holds events until the page
// assigns window.__corvaneEvent, and sends link clicks meant for a browser to the
// URL opener.
std::string_view page_init_script();

// JSON text that is safe inside any script: every non-ASCII character escaped.
std::string dump_json(const Json& j);

}  // namespace corvane::shell
