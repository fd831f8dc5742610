// The floor under the start-up figures: a bare GTK window with one web view that
// shows a line of text, nothing of the program around it. bench/startup.py
// measures it like the program (--binary build/release/bin/startup-floor
// --title "Corvane floor"), so the distance between the two is ours.

#include "floor_window.hpp"

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = corvane::shell::new_web_context();
    WebKitWebView* view = floor_window(context, nullptr, "Corvane floor");
    webkit_web_view_load_html(
        view,
        "<html style='background:#0a0a0b;color:#fafafa;font-family:sans-serif'>"
        "<body><p style='margin-top:200px;text-align:center'>Corvane floor</p></body></html>",
        "about:blank");
    gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    gtk_main();
    g_object_unref(context);
    return 0;
}
