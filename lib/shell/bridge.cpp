#include "shell/bridge.hpp"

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

std::string event_script(std::string_view event, const Json& payload) {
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
