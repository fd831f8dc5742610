#include "shell/application.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include "core/log.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/main_thread.hpp"
#include "shell/menu.hpp"
#include "shell/opener.hpp"

namespace corvane::shell {

namespace {

std::string take_string(char* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

std::expected<Json, Json> failure(std::string text) {
    return std::unexpected(Json(std::move(text)));
}

// One page call's reply handle: replies at most once, on the main thread, and
// answers with an error if it is dropped unanswered, so no page promise hangs.
class PageReply {
public:
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)), m_context(GObjectPtr<JSCContext>::ref(context)) {}
    PageReply(const PageReply&) = delete;
    ~PageReply() {
        if (m_reply) send(failure("the call ended without a reply"));
    }

    void send(const std::expected<Json, Json>& result) {
        if (!m_reply) return;
        post([reply = std::exchange(m_reply, nullptr), context = m_context, text = reply_text(result)] {
            JSCValue* value = jsc_value_new_string(context.get(), text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
        });
    }

private:
    WebKitScriptMessageReply* m_reply;
    GObjectPtr<JSCContext> m_context;
};

Reply make_reply(std::shared_ptr<PageReply> page) {
    return [page = std::move(page)](std::expected<Json, Json> result) { page->send(result); };
}

}  // namespace

struct Application::Impl {
    ShellConfig config;
    ShellCallbacks cb;
    AssetTable assets;
    UrlAllowList allow;

    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<WebKitUserContentManager> content;
    std::optional<BuiltMenu> menu;

    bool page_ready = false;
    std::deque<std::string> pending_events;
    std::optional<int> exit_code;
    bool restart = false;
    bool exiting_done = false;

    GObjectPtr<SoupSession> http;
    std::map<std::uint64_t, UpdateOffer> updates;
    std::uint64_t next_resource = 1;

    Impl(ShellConfig c, ShellCallbacks b)
        : config(std::move(c)), cb(std::move(b)), assets(config.assets), allow(config.opener_allow_list) {}

    std::string origin() const { return config.asset_scheme + "://localhost"; }

    // ---- page and events ----

    void run_script(const std::string& script) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    void deliver(std::string script) {
        if (view && page_ready)
            run_script(script);
        else
            pending_events.push_back(std::move(script));
    }

    void on_load_changed(WebKitLoadEvent event) {
        if (event == WEBKIT_LOAD_STARTED) page_ready = false;
        if (event != WEBKIT_LOAD_FINISHED) return;
        page_ready = true;
        while (!pending_events.empty()) {
            run_script(pending_events.front());
            pending_events.pop_front();
        }
    }

    void on_message(const std::string& text, Reply reply) {
        auto msg = parse_page_message(text);
        if (!msg) {
            reply(failure(msg.error()));
            return;
        }
        if (auto* invoke = std::get_if<InvokeMessage>(&*msg)) {
            std::string name = invoke->cmd;
            // The reply handle is shared so an unknown name can still be answered here.
            auto shared = std::make_shared<Reply>(std::move(reply));
            bool handled =
                cb.invoke && cb.invoke(std::move(invoke->cmd), std::move(invoke->args),
                                       [shared](std::expected<Json, Json> r) { (*shared)(std::move(r)); });
            if (!handled) (*shared)(failure(fmt::format("Command {} not found", name)));
            return;
        }
        if (auto* emit = std::get_if<EmitMessage>(&*msg)) {
            deliver(event_script(emit->event, emit->payload));
            reply(Json(nullptr));
            return;
        }
        on_plugin(std::get<PluginMessage>(std::move(*msg)), std::move(reply));
    }

    // ---- shell services ----

    void on_plugin(PluginMessage msg, Reply reply) {
        static const std::set<std::pair<std::string, std::string>> granted = {
            {"dialog", "open"},          {"dialog", "save"},         {"opener", "open_url"},
            {"clipboard", "write_text"}, {"clipboard", "read_text"}, {"app", "version"},
            {"process", "restart"},      {"updater", "check"},       {"updater", "download_and_install"},
            {"resources", "close"},
        };
        if (!granted.contains({msg.plugin, msg.op})) {
            reply(failure(fmt::format("{}.{} not allowed", msg.plugin, msg.op)));
            return;
        }
        const Json& a = msg.args;
        auto text_arg = [&](const char* key) -> std::optional<std::string> {
            auto it = a.find(key);
            if (it == a.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        if (msg.plugin == "dialog") return file_dialog(msg.op == "save", a, std::move(reply));
        if (msg.plugin == "opener") {
            auto url = text_arg("url");
            if (!url) return reply(failure("opener.open_url: `url` must be a string"));
            if (!allow.allows(*url))
                return reply(failure(fmt::format("opener.open_url not allowed for {}", *url)));
            GError* err = nullptr;
            // The system's URI handler directly: no shell ever sees the URL.
            if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
                std::string text = err ? err->message : "cannot open the URL";
                g_clear_error(&err);
                return reply(failure(text));
            }
            return reply(Json(nullptr));
        }
        if (msg.plugin == "clipboard") {
            GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (msg.op == "write_text") {
                auto text = text_arg("text");
                if (!text) return reply(failure("clipboard.write_text: `text` must be a string"));
                gtk_clipboard_set_text(clip, text->c_str(), static_cast<gint>(text->size()));
                return reply(Json(nullptr));
            }
            gtk_clipboard_request_text(
                clip,
                [](GtkClipboard*, const gchar* text, gpointer data) {
                    std::unique_ptr<Reply> r(static_cast<Reply*>(data));
                    (*r)(text ? Json(text) : Json(nullptr));
                },
                new Reply(std::move(reply)));
            return;
        }
        if (msg.plugin == "app") return reply(Json(config.version));
        if (msg.plugin == "process") {
            reply(Json(nullptr));
            restart = true;
            exit_code = 0;
            quit();
            return;
        }
        if (msg.plugin == "resources") {
            auto it = a.find("rid");
            if (it != a.end() && it->is_number_unsigned()) updates.erase(it->get<std::uint64_t>());
            return reply(Json(nullptr));
        }
        if (msg.op == "check") return update_check(std::move(reply));
        auto it = a.find("rid");
        if (it == a.end() || !it->is_number_unsigned() || !updates.contains(it->get<std::uint64_t>()))
            return reply(failure("updater.download_and_install: unknown update handle"));
        update_install(it->get<std::uint64_t>(), std::move(reply));
    }

    void file_dialog(bool save, const Json& a, Reply reply) {
        auto str = [&](const char* key) {
            auto it = a.find(key);
            return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        auto flag = [&](const char* key) {
            auto it = a.find(key);
            return it != a.end() && it->is_boolean() && it->get<bool>();
        };
        const bool directory = !save && flag("directory");
        const bool multiple = !save && flag("multiple");
        GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
        std::string title = str("title");
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.empty() ? nullptr : title.c_str(), GTK_WINDOW(window), action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (auto f = a.find("filters"); f != a.end() && f->is_array()) {
            for (const auto& filter_def : *f) {
                if (!filter_def.is_object()) continue;
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, filter_def.value("name", std::string()).c_str());
                if (auto ex = filter_def.find("extensions"); ex != filter_def.end() && ex->is_array())
                    for (const auto& e : *ex)
                        if (e.is_string()) {
                            std::string pattern =
                                e.get<std::string>() == "*" ? "*" : "*." + e.get<std::string>();
                            gtk_file_filter_add_pattern(filter, pattern.c_str());
                        }
                gtk_file_chooser_add_filter(chooser, filter);
            }
        }
        if (std::string def = str("defaultPath"); !def.empty()) {
            std::filesystem::path p(def);
            std::error_code ec;
            if (std::filesystem::is_directory(p, ec)) {
                gtk_file_chooser_set_current_folder(chooser, p.c_str());
            } else {
                if (p.has_parent_path())
                    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
                if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
            }
        }
        struct Pending {
            Reply reply;
            bool multiple;
        };
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                             Json result(nullptr);
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                 Json paths = Json::array();
                                 for (GSList* l = files; l; l = l->next)
                                     paths.push_back(take_string(static_cast<char*>(l->data)));
                                 g_slist_free(files);
                                 if (p->multiple)
                                     result = paths;
                                 else if (!paths.empty())
                                     result = paths[0];
                             }
                             p->reply(result);
                             g_object_unref(d);
                         }),
                         (new Pending{std::move(reply), multiple}));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    SoupSession* http_session() {
        if (!http) http = GObjectPtr<SoupSession>::adopt(soup_session_new());
        return http.get();
    }

    // GET over HTTPS; `done` gets the body or the failure text.
    void fetch(const std::string& url,
               std::move_only_function<void(std::expected<std::string, std::string>)> done) {
        if (!url.starts_with("https://"))
            return done(std::unexpected("updater: refusing a non-HTTPS URL " + url));
        SoupMessage* msg = soup_message_new("GET", url.c_str());
        if (!msg) return done(std::unexpected("updater: invalid URL " + url));
        struct Pending {
            GObjectPtr<SoupMessage> msg;
            std::move_only_function<void(std::expected<std::string, std::string>)> done;
        };
        auto* pending = new Pending{GObjectPtr<SoupMessage>::adopt(msg), std::move(done)};
        soup_session_send_and_read_async(
            http_session(), msg, G_PRIORITY_DEFAULT, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                GError* err = nullptr;
                GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), res, &err);
                if (!bytes) {
                    std::string text = err ? err->message : "download failed";
                    g_clear_error(&err);
                    return p->done(std::unexpected("updater: " + text));
                }
                gsize size = 0;
                auto* data_ptr = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                std::string body(data_ptr ? data_ptr : "", size);
                g_bytes_unref(bytes);
                auto status = soup_message_get_status(p->msg.get());
                if (status != SOUP_STATUS_OK)
                    return p->done(
                        std::unexpected(fmt::format("updater: HTTP status {}", static_cast<int>(status))));
                p->done(std::move(body));
            },
            pending);
    }

    void update_check(Reply reply) {
        // Updates stay off until both the release endpoint and the signing key are configured.
        if (config.updater.endpoint.empty() || config.updater.public_key.empty()) return reply(Json(nullptr));
        fetch(config.updater.endpoint,
              [this, reply = std::move(reply)](std::expected<std::string, std::string> body) mutable {
                  if (!body) return reply(failure(body.error()));
                  auto offer = parse_manifest(*body, config.version, updater_target());
                  if (!offer) return reply(failure(offer.error()));
                  if (!*offer) return reply(Json(nullptr));
                  const auto rid = next_resource++;
                  const UpdateOffer& o = updates[rid] = std::move(**offer);
                  reply(Json{{"rid", rid},
                             {"version", o.version},
                             {"currentVersion", o.current_version},
                             {"date", o.date},
                             {"body", o.body},
                             {"rawJson", Json::parse(o.raw_json, nullptr, false)}});
              });
    }

    void update_install(std::uint64_t rid, Reply reply) {
        const UpdateOffer offer = updates.at(rid);
        const std::string channel = fmt::format("updater://progress/{}", rid);
        deliver(event_script(channel, Json{{"event", "Started"}, {"data", Json::object()}}));
        fetch(offer.url, [this, offer, channel,
                          reply = std::move(reply)](std::expected<std::string, std::string> body) mutable {
            if (!body) return reply(failure(body.error()));
            deliver(event_script(channel,
                                 Json{{"event", "Progress"}, {"data", {{"chunkLength", body->size()}}}}));
            std::error_code ec;
            auto self_path = std::filesystem::read_symlink("/proc/self/exe", ec);
            if (ec) return reply(failure("updater: cannot find this program's file"));
            auto installed =
                install_package(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()),
                                offer.signature, config.updater.public_key, self_path);
            if (!installed) return reply(failure(installed.error()));
            deliver(event_script(channel, Json{{"event", "Finished"}, {"data", Json::object()}}));
            reply(Json(nullptr));
        });
    }

    // ---- window ----

    void create_window() {
        context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
        webkit_web_context_register_uri_scheme(
            context.get(), config.asset_scheme.c_str(),
            +[](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); },
            this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, config.asset_scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.asset_scheme.c_str());
        if (config.automation) {
            webkit_web_context_set_automation_allowed(context.get(), TRUE);
            g_signal_connect(
                context.get(), "automation-started",
                G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                    WebKitApplicationInfo* info = webkit_application_info_new();
                    webkit_application_info_set_name(info, "Corvane");
                    webkit_automation_session_set_application_info(session, info);
                    webkit_application_info_unref(info);
                    g_signal_connect(session, "create-web-view",
                                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                         return static_cast<Impl*>(d)->view;
                                     }),
                                     data);
                }),
                this);
        }

        content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
        WebKitUserScript* init = webkit_user_script_new(
            std::string(page_init_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), init);
        webkit_user_script_unref(init);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content.get(), std::string(message_handler_name).c_str(), nullptr);
        g_signal_connect(content.get(), "script-message-with-reply-received::corvane",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                             std::string text = jsc_value_is_string(value)
                                                    ? take_string(jsc_value_to_string(value))
                                                    : take_string(jsc_value_to_json(value, 0));
                             auto page = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
                             static_cast<Impl*>(data)->on_message(text, make_reply(std::move(page)));
                             return TRUE;
                         }),
                         this);

        view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", content.get(),
            "is-controlled-by-automation", config.automation ? TRUE : FALSE, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_javascript(settings, TRUE);
        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                             static_cast<Impl*>(data)->on_load_changed(e);
                         }),
                         this);
        g_signal_connect(
            view, "decide-policy",
            G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                           gpointer data) -> gboolean { return static_cast<Impl*>(data)->decide(d, type); }),
            this);

        window = gtk_application_window_new(app);
        gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
        GdkGeometry geometry{};
        geometry.min_width = config.window.min_width;
        geometry.min_height = config.window.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        g_signal_connect(window, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             return static_cast<Impl*>(data)->on_close_request() ? TRUE : FALSE;
                         }),
                         this);
        box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));

        const std::string start = config.dev_url.empty() ? origin() + "/index.html" : config.dev_url;
        webkit_web_view_load_uri(view, start.c_str());
    }

    gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view target = uri ? uri : "";
        const std::string own = config.dev_url.empty() ? origin() + "/" : config.dev_url;
        // The window shows the interface only; links to the world go through the URL opener.
        if (target.starts_with(own) || target == origin() || target == "about:blank") return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    void serve(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto response = assets.serve(path ? path : "");
        if (!response) {
            GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* r =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->body.size()));
        webkit_uri_scheme_response_set_status(r, 200, nullptr);
        webkit_uri_scheme_response_set_content_type(r, response->mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin().c_str());
        if (response->is_html)
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        config.content_security_policy.c_str());
        webkit_uri_scheme_response_set_http_headers(r, headers);
        webkit_uri_scheme_request_finish_with_response(request, r);
        g_object_unref(r);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    bool on_close_request() {
        if (exit_code) return false;
        if (cb.should_block_exit && cb.should_block_exit()) {
            // Cancel first, then ask.
            if (cb.exit_blocked) cb.exit_blocked();
            return true;
        }
        return false;
    }

    void quit() {
        if (window) {
            GtkWidget* w = std::exchange(window, nullptr);
            view = nullptr;
            gtk_widget_destroy(w);
        }
        g_application_quit(G_APPLICATION(app));
    }

    void start_once() {
        if (window || exit_code) return;
        create_window();
        if (!cb.setup) return;
        auto ready = cb.setup();
        if (!ready) {
            std::fprintf(stderr, "corvane: setup failed: %s\n", ready.error().c_str());
            exit_code = 1;
            quit();
        }
    }

    void present() {
        if (!window) return;
        gtk_window_deiconify(GTK_WINDOW(window));
        gtk_widget_show(window);
        gtk_window_present(GTK_WINDOW(window));
    }
};

Application::Application(ShellConfig config, ShellCallbacks callbacks)
    : m_impl(std::make_unique<Impl>(std::move(config), std::move(callbacks))) {
}

Application::~Application() {
    if (m_impl->app) g_object_unref(m_impl->app);
}

int Application::run(int argc, char** argv) {
    mark_main_thread();
    Impl* impl = m_impl.get();
    impl->app = gtk_application_new(impl->config.app_id.c_str(), G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(impl->app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         // A later start without arguments reaches the running instance as activate.
                         if (self->window) {
                             if (self->cb.second_instance) self->cb.second_instance({});
                             return;
                         }
                         self->start_once();
                     }),
                     impl);
    g_signal_connect(impl->app, "open",
                     G_CALLBACK(+[](GApplication*, GFile** files, gint n, const gchar*, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         // The first start's own arguments are not examined.
                         if (!self->window) return self->start_once();
                         std::vector<std::string> args;
                         for (gint i = 0; i < n; ++i) args.push_back(take_string(g_file_get_uri(files[i])));
                         if (self->cb.second_instance) self->cb.second_instance(std::move(args));
                     }),
                     impl);
    g_signal_connect(impl->app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         if (!self->exiting_done && self->cb.exiting) self->cb.exiting();
                         self->exiting_done = true;
                     }),
                     impl);
    int status = g_application_run(G_APPLICATION(impl->app), argc, argv);
    return impl->exit_code.value_or(status);
}

void Application::emit(std::string_view event, const Json& payload) {
    post([impl = m_impl.get(), script = event_script(event, payload)]() mutable {
        impl->deliver(std::move(script));
    });
}

void Application::request_exit(int code) {
    post([impl = m_impl.get(), code] {
        if (impl->exit_code) return;
        if (impl->cb.should_block_exit && impl->cb.should_block_exit()) {
            if (impl->cb.exit_blocked) impl->cb.exit_blocked();
            return;
        }
        impl->exit_code = code;
        impl->quit();
    });
}

void Application::present_main_window() {
    m_impl->present();
}

std::expected<std::vector<std::pair<std::string, std::shared_ptr<CheckItem>>>, std::string>
Application::set_menu(const std::vector<MenuSpec>& menus, std::function<void(const std::string&)> clicked) {
    Impl* impl = m_impl.get();
    if (!impl->window) return std::unexpected(std::string("no window to carry the menu"));
    auto built = build_menu(menus, std::move(clicked), [impl](MenuItemKind kind) {
        if (!impl->view) return;
        const char* command = kind == MenuItemKind::Cut     ? WEBKIT_EDITING_COMMAND_CUT
                              : kind == MenuItemKind::Copy  ? WEBKIT_EDITING_COMMAND_COPY
                              : kind == MenuItemKind::Paste ? WEBKIT_EDITING_COMMAND_PASTE
                                                            : WEBKIT_EDITING_COMMAND_SELECT_ALL;
        webkit_web_view_execute_editing_command(impl->view, command);
    });
    if (!built) return std::unexpected(built.error());
    if (impl->menu) {
        gtk_container_remove(GTK_CONTAINER(impl->box), impl->menu->bar.get());
        gtk_window_remove_accel_group(GTK_WINDOW(impl->window), impl->menu->accelerators.get());
    }
    gtk_box_pack_start(GTK_BOX(impl->box), built->bar.get(), FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(impl->box), built->bar.get(), 0);
    gtk_window_add_accel_group(GTK_WINDOW(impl->window), built->accelerators.get());
    gtk_widget_show_all(built->bar.get());
    std::vector<std::pair<std::string, std::shared_ptr<CheckItem>>> checks(built->checks.begin(),
                                                                           built->checks.end());
    impl->menu = std::move(*built);
    return checks;
}

bool Application::restart_requested() const {
    return m_impl->restart;
}

}  // namespace corvane::shell
