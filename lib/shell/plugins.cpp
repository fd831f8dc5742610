#include "shell/plugins.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>

#include "shell/clipboard.hpp"
#include "shell/dialogs.hpp"
#include "shell/opener.hpp"
#include "shell/update_service.hpp"

namespace corvane::shell {

namespace {

GtkWindow* parent_of(PluginServices& s) {
    return s.parent_window ? s.parent_window() : nullptr;
}

void open_url_op(PluginServices& s, const Json& args, Reply reply) {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string())
        return reply(failure("opener.open_url: `url` must be a string"));
    const auto& text = url->get_ref<const std::string&>();
    if (!s.allow_list || !s.allow_list->allows(text))
        return reply(failure(fmt::format("opener.open_url not allowed for {}", text)));
    auto opened = open_url(text);
    if (!opened) return reply(failure(opened.error()));
    reply(Json(nullptr));
}

void restart_op(PluginServices& s, const Json&, Reply reply) {
    reply(Json(nullptr));
    if (s.restart) s.restart();
}

void updater_check_op(PluginServices& s, const Json&, Reply reply) {
    if (!s.updates) return reply(Json(nullptr));
    s.updates->check(std::move(reply));
}

void updater_install_op(PluginServices& s, const Json& args, Reply reply) {
    if (!s.updates) return reply(failure("updater.download_and_install: unknown update handle"));
    s.updates->download_and_install(args, std::move(reply));
}

void close_resource_op(PluginServices& s, const Json& args, Reply reply) {
    if (!s.updates) return reply(Json(nullptr));
    s.updates->close_resource(args, std::move(reply));
}

constexpr std::array<PluginOp, 10> ops{{
    {"dialog", "open",
     [](PluginServices& s, const Json& args, Reply reply) {
         show_file_dialog(parent_of(s), FileDialogKind::open, args, std::move(reply));
     }},
    {"dialog", "save",
     [](PluginServices& s, const Json& args, Reply reply) {
         show_file_dialog(parent_of(s), FileDialogKind::save, args, std::move(reply));
     }},
    {"opener", "open_url", open_url_op},
    {"clipboard", "write_text",
     [](PluginServices&, const Json& args, Reply reply) { clipboard_write_text(args, std::move(reply)); }},
    {"clipboard", "read_text",
     [](PluginServices&, const Json&, Reply reply) { clipboard_read_text(std::move(reply)); }},
    {"app", "version", [](PluginServices& s, const Json&, Reply reply) { reply(Json(s.version)); }},
    {"process", "restart", restart_op},
    {"updater", "check", updater_check_op},
    {"updater", "download_and_install", updater_install_op},
    {"resources", "close", close_resource_op},
}};

}  // namespace

std::span<const PluginOp> plugin_ops() {
    return ops;
}

void call_plugin(PluginServices& services, const PluginMessage& message, Reply reply) {
    auto op = std::find_if(ops.begin(), ops.end(), [&](const PluginOp& o) {
        return o.plugin == message.plugin && o.op == message.op;
    });
    if (op == ops.end()) return reply(failure(fmt::format("{}.{} not allowed", message.plugin, message.op)));
    op->run(services, message.args, std::move(reply));
}

}  // namespace corvane::shell
