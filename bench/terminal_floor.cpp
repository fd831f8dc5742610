// The floor under the terminal throughput figures: a bare GTK window with one web
// view, made with the program's engine settings, that loads one local page (the
// emulator alone writing text as fast as it takes it, bench/terminal_floor.html).
// The page reports through a script message handler "floor"; every message is
// printed as one line on stdout, and the message "done" ends the program.
//
//     terminal-floor URI

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "shell/web_settings.hpp"

namespace {

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    std::printf("%s\n", text);
    std::fflush(stdout);
    if (std::strcmp(text, "done") == 0) gtk_main_quit();
    g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: terminal-floor URI\n");
        return 2;
    }
    WebKitWebContext* context = webkit_web_context_new();
    corvane::shell::tune_web_context(context);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "floor");
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    corvane::shell::tune_web_view(view);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Terminal floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(content);
    g_object_unref(context);
    return 0;
}
