#pragma once

// The window of a floor program: one web view with the program's engine settings,
// at the program's window size, that ends the program when it is closed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/web_settings.hpp"

// `content` may be null. The caller loads the page, shows the window
// (gtk_widget_show_all on the view's toplevel), then runs gtk_main().
inline WebKitWebView* floor_window(WebKitWebContext* context, WebKitUserContentManager* content,
                                   const char* title) {
    corvane::shell::tune_web_context(context);
    auto* view =
        WEBKIT_WEB_VIEW(content ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                               "user-content-manager", content, nullptr)
                                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    corvane::shell::tune_web_view(view);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    return view;
}
