// The floor under the terminal throughput figures: a bare GTK window with one web
// view, made with the program's engine settings, that loads one local page (the
// emulator alone writing text as fast as it takes it, bench/terminal_floor.html).
// The page reports through a script message handler "floor"; every message is
// printed as one line on stdout, and the message "done" ends the program.
//
//     terminal-floor URI

#include <cstdio>
#include <cstring>

#include "floor_window.hpp"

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
    WebKitWebContext* context = corvane::shell::new_web_context();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "floor");
    WebKitWebView* view = floor_window(context, content, "Terminal floor");
    webkit_web_view_load_uri(view, argv[1]);
    gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    gtk_main();
    g_object_unref(content);
    g_object_unref(context);
    return 0;
}
