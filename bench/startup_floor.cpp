// The floor under the start-up figures: a bare GTK window with one web view that
// shows a line of text, nothing of the program around it. bench/startup.py
// measures it like the program (--binary build/release/bin/startup-floor
// --title "Corvane floor"), so the distance between the two is ours.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/web_settings.hpp"

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    corvane::shell::tune_web_context(context);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    corvane::shell::tune_web_view(view);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Corvane floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(
        view,
        "<html style='background:#0a0a0b;color:#fafafa;font-family:sans-serif'>"
        "<body><p style='margin-top:200px;text-align:center'>Corvane floor</p></body></html>",
        "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
