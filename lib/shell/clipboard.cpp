/*
 * Writes and reads the desktop clipboard's text through GTK, answering a write at once and a read
 * from GTK's callback, when the text has been delivered.
 */
#include "shell/clipboard.hpp"

#include <gtk/gtk.h>
#include <memory>

namespace corvane::shell {

void clipboard_write_text(const Json& args, Reply reply) {
    auto text = args.find("text");
    if (text == args.end() || !text->is_string())
        return reply(failure("clipboard.write_text: `text` must be a string"));
    const auto& value = text->get_ref<const std::string&>();
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), value.c_str(),
                           static_cast<gint>(value.size()));
    reply(Json(nullptr));
}

void clipboard_read_text(Reply reply) {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            // Takes back the heap copy made for the request, so the reply is freed after its one
            // call.
            std::unique_ptr<Reply> r(static_cast<Reply*>(data));
            (*r)(text ? Json(text) : Json(nullptr));
        },
        new Reply(std::move(reply)));
}

}  // namespace corvane::shell
