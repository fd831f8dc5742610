#include "shell/bridge.hpp"

#include <cstdint>
#include <cstring>

#include "core/json_text.hpp"
#include "core/try.hpp"

namespace corvane::shell {

std::string dump_json(const Json& j) {
    return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

namespace {

std::expected<std::string, std::string> string_field(const Json& msg, const char* key) {
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::unexpected(std::string("invalid message: `") + key + "` must be a non-empty string");
    return it->get<std::string>();
}

std::expected<Json, std::string> object_field(const Json& msg, const char* key) {
    auto it = msg.find(key);
    if (it == msg.end() || it->is_null()) return Json::object();
    if (!it->is_object())
        return std::unexpected(std::string("invalid message: `") + key + "` must be an object");
    return *it;
}

}  // namespace

std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
    Json msg = Json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object())
        return std::unexpected(std::string("invalid message: not a JSON object"));
    auto kind = TRY(string_field(msg, "kind"));
    if (kind == "invoke") {
        auto cmd = TRY(string_field(msg, "cmd"));
        auto args = TRY(object_field(msg, "args"));
        return InvokeMessage{std::move(cmd), std::move(args)};
    }
    if (kind == "plugin") {
        auto plugin = TRY(string_field(msg, "plugin"));
        auto op = TRY(string_field(msg, "op"));
        auto args = TRY(object_field(msg, "args"));
        return PluginMessage{std::move(plugin), std::move(op), std::move(args)};
    }
    if (kind == "emit") {
        auto event = TRY(string_field(msg, "event"));
        auto it = msg.find("payload");
        return EmitMessage{std::move(event), it == msg.end() ? Json(nullptr) : *it};
    }
    return std::unexpected("invalid message: unknown kind `" + kind + "`");
}

std::string reply_text(const std::expected<Json, Json>& result) {
    if (result) return dump_json(Json{{"ok", *result}});
    return dump_json(Json{{"err", result.error()}});
}

namespace {

// The length of the ASCII run at the start of `s`, eight bytes at a time.
std::size_t ascii_run(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if (word & 0x8080808080808080u) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

void append_escape(std::string& out, unsigned unit) {
    static constexpr char hex[] = "0123456789abcdef";
    const char escape[] = {
        '\\', 'u', hex[(unit >> 12) & 15], hex[(unit >> 8) & 15], hex[(unit >> 4) & 15], hex[unit & 15]};
    out.append(escape, sizeof escape);
}

// One character of UTF-8 at the start of `s` as JSON escapes; returns the bytes
// it took. An ill-formed sequence (not one our writers make) becomes U+FFFD, as
// the core's JSON writer replaces it.
std::size_t append_escaped_character(std::string& out, std::string_view s) {
    const std::size_t length = core::json_text_detail::utf8_sequence(s, 0);
    if (length == 0) {
        append_escape(out, 0xFFFD);
        return core::json_text_detail::ill_formed_length(s, 0);
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned cp = byte(0) & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) cp = cp << 6 | (byte(i) & 0x3F);
    if (cp > 0xFFFF) {
        cp -= 0x10000;
        append_escape(out, 0xD800 + (cp >> 10));
        append_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
        append_escape(out, cp);
    }
    return length;
}

}  // namespace

std::string ok_reply_text(std::string_view json) {
    std::string text;
    text.reserve(json.size() + 7);
    text += R"({"ok":)";
    // Non-ASCII only occurs inside strings, where an escape means the same.
    while (!json.empty()) {
        const std::size_t run = ascii_run(json);
        text.append(json.data(), run);
        json.remove_prefix(run);
        if (!json.empty()) json.remove_prefix(append_escaped_character(text, json));
    }
    text += '}';
    return text;
}

namespace {

// A flat object, as a terminal's output is: its JSON text means the same as a
// script's object literal. A "__proto__" key would not (a literal sets the
// prototype), and deep nesting is left to JSON.parse.
bool flat_literal_safe(const Json& payload) {
    if (!payload.is_object()) return false;
    for (auto it = payload.begin(); it != payload.end(); ++it)
        if (it.value().is_structured() || it.key() == "__proto__") return false;
    return true;
}

}  // namespace

std::string event_script(std::string_view event, const Json& payload) {
    if (flat_literal_safe(payload)) {
        // Encoded once: the page's parser reads the text as it is, with no
        // string literal around it to escape and then parse again.
        const std::string body = dump_json(payload);
        const std::string name = dump_json(Json(event));
        std::string script;
        script.reserve(body.size() + name.size() + 48);
        script += "window.__corvaneEvent({\"event\":";
        script += name;
        script += ",\"payload\":";
        script += body;
        script += "});";
        return script;
    }
    const std::string message = dump_json(Json{{"event", event}, {"payload", payload}});
    // The message travels as one JSON string literal, so the page parses it itself.
    return "window.__corvaneEvent(" + dump_json(Json(message)) + ");";
}

std::string_view page_init_script() {
    return R"JS((() => {
  if (Object.getOwnPropertyDescriptor(window, '__corvaneEvent')) return;
  let handler = null;
  const pending = [];
  Object.defineProperty(window, '__corvaneEvent', {
    configurable: false,
    enumerable: false,
    get() { return handler || ((m) => { pending.push(m); }); },
    set(fn) {
      handler = typeof fn === 'function' ? fn : null;
      if (!handler) return;
      for (const m of pending.splice(0)) {
        try { handler(m); } catch (e) { console.error(e); }
      }
    },
  });
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((n) => n instanceof HTMLAnchorElement && n.href);
    if (!a || !(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    const msg = JSON.stringify({ kind: 'plugin', plugin: 'opener', op: 'open_url', args: { url: url.href } });
    Promise.resolve(window.webkit.messageHandlers.corvane.postMessage(msg)).catch(() => {});
  });
})();)JS";
}

}  // namespace corvane::shell
