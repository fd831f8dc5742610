/*
 * Hosts the interface in one web view inside a GTK window and turns toolkit and engine signals
 * into calls on the owner's hooks. Construction builds the view, packs it into the window and then
 * starts the load, so the handlers are connected before the first page event. The callbacks get
 * the object itself as their data pointer, so it must stay alive as long as they can fire.
 * Navigation is checked against the interface's own address, and drags are fed to `m_drop`. After
 * close() the widget pointers are null, and present(), show_menu() and edit() do nothing.
 */
#include "shell/main_window.hpp"

#include <string_view>
#include <utility>

#include "shell/g_handle.hpp"
#include "shell/page_reply.hpp"
#include "shell/web_settings.hpp"

namespace corvane::shell {

namespace {

using UserScriptPtr = GHandle<WebKitUserScript, webkit_user_script_unref>;
using ApplicationInfoPtr = GHandle<WebKitApplicationInfo, webkit_application_info_unref>;

// An automation session asks for a view through `create-web-view` and gets the one that already
// exists, so a driven run uses the same page and hooks as a normal one.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    ApplicationInfoPtr info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), "Corvane");
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                         return static_cast<MainWindow*>(d)->view();
                     }),
                     data);
}

}  // namespace

// `m_config` is a reference, so `config` must outlive this object. The drop callback reads
// `m_hooks` when it is called; that member is declared, and thus built, before `m_drop`.
MainWindow::MainWindow(GtkApplication* app, const ShellConfig& config, WindowHooks hooks)
    : m_config(config),
      m_hooks(std::move(hooks)),
      m_scheme(config.assets, config.asset_scheme, config.content_security_policy),
      m_drop([this](std::string_view event, const corvane::Json& payload) {
          if (m_hooks.drag_event) m_hooks.drag_event(event, payload);
      }) {
    create_view();
    create_window(app);
    const std::string start = m_config.dev_url.empty() ? m_scheme.origin() + "/index.html" : m_config.dev_url;
    webkit_web_view_load_uri(m_view, start.c_str());
}

MainWindow::~MainWindow() {
    close();
}

void MainWindow::create_view() {
    m_context = GObjectPtr<WebKitWebContext>::adopt(new_web_context());
    tune_web_context(m_context.get());
    m_scheme.install(m_context.get());
    if (m_config.automation) {
        webkit_web_context_set_automation_allowed(m_context.get(), TRUE);
        g_signal_connect(m_context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    }

    m_content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // Both scripts run at document start, before the page's own scripts, and only in the top
    // frame, so embedded frames get neither.
    UserScriptPtr init(webkit_user_script_new(std::string(page_init_script()).c_str(),
                                              WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(m_content.get(), init.get());
    UserScriptPtr keys(webkit_user_script_new(InputOrder::page_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(m_content.get(), keys.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        m_content.get(), std::string(message_handler_name).c_str(), nullptr);
    // The part after `::` is the signal detail: the handler runs only for messages sent to that
    // name, so it must equal the name registered just above.
    const std::string signal = "script-message-with-reply-received::" + std::string(message_handler_name);
    g_signal_connect(m_content.get(), signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                         auto* self = static_cast<MainWindow*>(data);
                         // A string arrives as its bare text and other values as JSON: posting the
                         // string go gives go, while an object with n set to 1 gives {"n":1}.
                         std::string text = jsc_value_is_string(value)
                                                ? take_string(jsc_value_to_string(value))
                                                : take_string(jsc_value_to_json(value, 0));
                         Reply answer = make_page_reply(reply, jsc_value_get_context(value));
                         if (self->m_hooks.message) self->m_hooks.message(std::move(text), std::move(answer));
                         return TRUE;
                     }),
                     this);

    // The context, content manager and automation flag can only be given at construction, hence
    // g_object_new. The new view has a floating reference, which the box takes over in
    // create_window(); `m_view` itself owns nothing.
    m_view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(), "user-content-manager", m_content.get(),
        "is-controlled-by-automation", m_config.automation ? TRUE : FALSE, nullptr));
    tune_web_view(m_view);
    m_order = std::make_unique<InputOrder>(m_view);
    g_signal_connect(m_view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                         auto* self = static_cast<MainWindow*>(data);
                         // A commit means that a new document is replacing the old one, so the
                         // input tracking is told then. close() drops `m_order` before it destroys
                         // the view, hence the null test for late events.
                         if (e == WEBKIT_LOAD_COMMITTED && self->m_order) self->m_order->page_loaded();
                         if (self->m_hooks.load_changed) self->m_hooks.load_changed(e);
                     }),
                     this);
    g_signal_connect(m_view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                         return static_cast<MainWindow*>(data)->decide(d, type) ? TRUE : FALSE;
                     }),
                     this);
    follow_drags();
}

// The view keeps handling every drag itself (the handlers return FALSE); these only
// watch, so the page also hears of drags the web engine does not pass on to it.
void MainWindow::follow_drags() {
    g_signal_connect(
        m_view, "drag-motion",
        G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, gint x, gint y, guint, gpointer data) -> gboolean {
            auto* self = static_cast<MainWindow*>(data);
            // The scale is read again on each motion, before the point is passed on, because the
            // window can move to a monitor with another scale.
            self->m_drop.set_scale(gtk_widget_get_scale_factor(w));
            self->m_drop.motion(x, y);
            return FALSE;
        }),
        this);
    g_signal_connect(m_view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection,
                                    guint, guint, gpointer data) {
                         gchar** uris = gtk_selection_data_get_uris(selection);
                         if (!uris) return;
                         static_cast<MainWindow*>(data)->m_drop.data(WindowDrop::paths_from_uris(uris));
                         g_strfreev(uris);
                     }),
                     this);
    g_signal_connect(m_view, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer data) {
                         auto* self = static_cast<MainWindow*>(data);
                         // GTK emits drag-leave before drag-drop too, so a leave alone does not
                         // show whether the files were dropped or carried away. When leave()
                         // returns true, settling waits for an idle turn, which lets a drop that
                         // follows at once be handled first.
                         if (!self->m_drop.leave()) return;
                         // The window object outlives the loop (see close()), so the idle may hold it.
                         g_idle_add(
                             +[](gpointer d) -> gboolean {
                                 static_cast<MainWindow*>(d)->m_drop.settle_leave();
                                 return G_SOURCE_REMOVE;
                             },
                             self);
                     }),
                     this);
    g_signal_connect(
        m_view, "drag-drop",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) -> gboolean {
            static_cast<MainWindow*>(data)->m_drop.drop(x, y);
            return FALSE;
        }),
        this);
}

void MainWindow::create_window(GtkApplication* app) {
    m_window = gtk_application_window_new(app);
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, m_config.window.title.c_str());
    gtk_window_set_default_size(window, m_config.window.width, m_config.window.height);
    GdkGeometry geometry{};
    geometry.min_width = m_config.window.min_width;
    geometry.min_height = m_config.window.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    g_signal_connect(
        m_window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            auto* self = static_cast<MainWindow*>(data);
            return self->m_hooks.close_requested && self->m_hooks.close_requested() ? TRUE : FALSE;
        }),
        this);
    m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The view fills the box from its end, which leaves the start free for the menu bar that
    // show_menu() adds later.
    gtk_box_pack_end(GTK_BOX(m_box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), m_box);
    gtk_widget_show_all(m_window);
    gtk_window_present(window);
}

bool MainWindow::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) const {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    const std::string& origin = m_scheme.origin();
    const std::string own = m_config.dev_url.empty() ? origin + "/" : m_config.dev_url;
    // The window shows the interface only; links to the world go through the URL opener.
    if (target.starts_with(own) || target == origin || target == "about:blank") return false;
    webkit_policy_decision_ignore(decision);
    return true;
}

void MainWindow::close() {
    if (!m_window) return;
    // `m_window` is cleared first, so a nested or second close() ends at the test above, and
    // is_open() is already false while the destroy signals run. `m_order` was built on the view
    // and goes before it; the other pointers are cleared because the window takes its children
    // down with it.
    GtkWidget* window = std::exchange(m_window, nullptr);
    m_order.reset();
    m_box = nullptr;
    m_view = nullptr;
    gtk_widget_destroy(window);
}

void MainWindow::present() {
    if (!m_window) return;
    gtk_window_deiconify(GTK_WINDOW(m_window));
    gtk_widget_show(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
}

void MainWindow::show_menu(BuiltMenu menu) {
    if (!m_window) return;
    if (m_menu) {
        // The old bar must leave the box and its accelerator group the window, or its keys would
        // go on firing beside the new ones. `m_menu` still holds its reference, so the bar
        // outlives the removal until the assignment at the end.
        gtk_container_remove(GTK_CONTAINER(m_box), m_menu->bar.get());
        gtk_window_remove_accel_group(GTK_WINDOW(m_window), m_menu->accelerators.get());
    }
    gtk_box_pack_start(GTK_BOX(m_box), menu.bar.get(), FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(m_box), menu.bar.get(), 0);
    gtk_window_add_accel_group(GTK_WINDOW(m_window), menu.accelerators.get());
    gtk_widget_show_all(menu.bar.get());
    m_menu = std::move(menu);
}

// Kinds other than cut, copy and paste all run select-all, so callers should pass editing kinds
// only, as the items made by build_menu() do.
void MainWindow::edit(MenuItemKind kind) {
    if (!m_view) return;
    const char* command = kind == MenuItemKind::cut     ? WEBKIT_EDITING_COMMAND_CUT
                          : kind == MenuItemKind::copy  ? WEBKIT_EDITING_COMMAND_COPY
                          : kind == MenuItemKind::paste ? WEBKIT_EDITING_COMMAND_PASTE
                                                        : WEBKIT_EDITING_COMMAND_SELECT_ALL;
    webkit_web_view_execute_editing_command(m_view, command);
}

}  // namespace corvane::shell
