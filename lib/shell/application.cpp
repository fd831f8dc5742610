/*
 * Ties GTK's application signals to one window, its page and the embedding program's callbacks.
 * `run` connects the signals; activate or open reaches `start_once`, which makes the window,
 * attaches its page to `events` and runs setup. Page messages arrive in `on_message` and go to the
 * program, back to the page as events, or to a plugin. The emit calls and `request_exit` post to
 * the main thread, so their work on `Impl` needs no lock. `exit_code` marks the end as decided: it
 * is set before `quit` and outranks GLib's status.
 */
#include "shell/application.hpp"

#include <gtk/gtk.h>
#include <cstdio>
#include <memory>
#include <optional>

#include "shell/g_handle.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"
#include "shell/menu.hpp"
#include "shell/opener.hpp"
#include "shell/page_events.hpp"
#include "shell/plugins.hpp"
#include "shell/update_service.hpp"

namespace corvane::shell {

struct Application::Impl {
    // Members are built top to bottom and destroyed in reverse. `allow` and `updates` read
    // `config`, so it must stay above them, and `events` outlives `updates`, whose callback
    // delivers through it.
    ShellConfig config;
    ShellCallbacks cb;
    UrlAllowList allow;
    PageEvents events;
    UpdateService updates;
    PluginServices services;

    GObjectPtr<GtkApplication> app;
    std::unique_ptr<MainWindow> window;

    std::optional<int> exit_code;
    bool restart = false;
    bool exiting_done = false;

    Impl(ShellConfig c, ShellCallbacks b)
        : config(std::move(c)),
          cb(std::move(b)),
          allow(config.opener_allow_list),
          updates(config.updater, config.version, [this](std::string_view event, const Json& payload) {
              events.deliver(event_script(event, payload));
          }) {
        // Looked up at call time, because no window exists yet when the services are set up.
        services.parent_window = [this] { return window ? window->window() : nullptr; };
        services.allow_list = &allow;
        services.version = config.version;
        services.updates = &updates;
        // A restart ends with code 0 and does not ask `should_block_exit`: with `exit_code` set, a
        // close request caused by `quit` passes straight through.
        services.restart = [this] {
            restart = true;
            exit_code = 0;
            quit();
        };
    }

    void on_message(std::string text, Reply reply) {
        auto msg = parse_page_message(text);
        if (!msg) return reply(failure(msg.error()));
        if (auto* invoke = std::get_if<InvokeMessage>(&*msg)) {
            // Without a command table nothing answers; the dropped reply tells the page so.
            if (cb.invoke) cb.invoke(std::move(invoke->cmd), std::move(invoke->args), std::move(reply));
            return;
        }
        // An event from the page goes out through `events` like one from the program. The null
        // reply confirms the hand-over, not that a listener ran.
        if (auto* emit = std::get_if<EmitMessage>(&*msg)) {
            events.deliver(event_script(emit->event, emit->payload));
            return reply(Json(nullptr));
        }
        // Only the plugin kind is left here. A new alternative in the message variant needs its
        // own branch above, or `std::get` throws.
        call_plugin(services, std::get<PluginMessage>(*msg), std::move(reply));
    }

    // True keeps the window open. Once `exit_code` is set the question is settled, so the close
    // that `quit` starts is not asked about a second time.
    bool on_close_request() {
        if (exit_code) return false;
        if (cb.should_block_exit && cb.should_block_exit()) {
            // Cancel first, then ask.
            if (cb.exit_blocked) cb.exit_blocked();
            return true;
        }
        return false;
    }

    // The page is detached before the window closes, so later events are not aimed at a view that
    // is going away. `window` itself stays set, which is why other methods also check `is_open`.
    void quit() {
        if (window) {
            events.attach(nullptr);
            window->close();
        }
        g_application_quit(G_APPLICATION(app.get()));
    }

    // A closed window still counts as made, so a late activate does not open a second one.
    void start_once() {
        if (window || exit_code) return;
        window = std::make_unique<MainWindow>(
            app.get(), config,
            WindowHooks{
                .message = [this](std::string text,
                                  Reply reply) { on_message(std::move(text), std::move(reply)); },
                .load_changed = [this](WebKitLoadEvent event) { events.on_load_changed(event); },
                .close_requested = [this] { return on_close_request(); },
                .drag_event = [this](std::string_view event,
                                     const Json& payload) { events.deliver(event_script(event, payload)); },
            });
        events.attach(window->view());
        if (!cb.setup) return;
        auto ready = cb.setup();
        if (!ready) {
            std::fprintf(stderr, "corvane: setup failed: %s\n", ready.error().c_str());
            exit_code = 1;
            quit();
        }
    }

    void on_activate() {
        // A later start without arguments reaches the running instance as activate.
        if (window && window->is_open()) {
            if (cb.second_instance) cb.second_instance({});
            return;
        }
        start_once();
    }

    void on_open(GFile** files, gint n) {
        // The first start's own arguments are not examined.
        if (!window || !window->is_open()) return start_once();
        std::vector<std::string> args;
        for (gint i = 0; i < n; ++i) args.push_back(take_string(g_file_get_uri(files[i])));
        if (cb.second_instance) cb.second_instance(std::move(args));
    }

    void on_shutdown() {
        if (!exiting_done && cb.exiting) cb.exiting();
        exiting_done = true;
    }
};

Application::Application(ShellConfig config, ShellCallbacks callbacks)
    : m_impl(std::make_unique<Impl>(std::move(config), std::move(callbacks))) {
}

Application::~Application() = default;

int Application::run(int argc, char** argv) {
    mark_main_thread();
    Impl* impl = m_impl.get();
    impl->app = GObjectPtr<GtkApplication>::adopt(
        gtk_application_new(impl->config.app_id.c_str(), G_APPLICATION_HANDLES_OPEN));
    // Emitted only where this process is the first instance.
    g_signal_connect(impl->app.get(), "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         if (self->cb.started) self->cb.started();
                     }),
                     impl);
    g_signal_connect(
        impl->app.get(), "activate",
        G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<Impl*>(data)->on_activate(); }), impl);
    g_signal_connect(impl->app.get(), "open",
                     G_CALLBACK(+[](GApplication*, GFile** files, gint n, const gchar*, gpointer data) {
                         static_cast<Impl*>(data)->on_open(files, n);
                     }),
                     impl);
    g_signal_connect(
        impl->app.get(), "shutdown",
        G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<Impl*>(data)->on_shutdown(); }), impl);
    // In a later process this passes the start on to the first instance and returns, without the
    // handlers above running here.
    int status = g_application_run(G_APPLICATION(impl->app.get()), argc, argv);
    return impl->exit_code.value_or(status);
}

// The script is built on the calling thread, since `event` and `payload` are borrowed and may be
// gone when the task runs.
void Application::emit(std::string_view event, const Json& payload) {
    post([impl = m_impl.get(), script = event_script(event, payload)]() mutable {
        impl->events.deliver(std::move(script));
    });
}

void Application::emit_paced(std::string_view event, const Json& payload,
                             std::move_only_function<void()> done) {
    post([impl = m_impl.get(), message = dump_json(Json{{"event", event}, {"payload", payload}}),
          done = std::move(done)]() mutable {
        impl->events.deliver_paced(std::move(message), std::move(done));
    });
}

// The views are copied into strings so that the task owns them. The bytes are moved along
// unencoded, which leaves their form to `deliver_output`.
void Application::emit_output(std::string_view event, std::string_view session_id, std::string bytes,
                              std::move_only_function<void()> done) {
    post([impl = m_impl.get(), event = std::string(event), session_id = std::string(session_id),
          bytes = std::move(bytes), done = std::move(done)]() mutable {
        impl->events.deliver_output(std::move(event), std::move(session_id), std::move(bytes),
                                    std::move(done));
    });
}

// Check and assignment happen in one main-thread task, so the first accepted code wins: 3 followed
// by 0 ends with 3. A blocked request records nothing, and a later one asks again.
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
    if (m_impl->window) m_impl->window->present();
}

std::expected<std::vector<std::pair<std::string, std::shared_ptr<CheckItem>>>, std::string>
Application::set_menu(const std::vector<MenuSpec>& menus, std::function<void(const std::string&)> clicked) {
    Impl* impl = m_impl.get();
    if (!impl->window || !impl->window->is_open())
        return std::unexpected(std::string("no window to carry the menu"));
    auto built = build_menu(menus, std::move(clicked), [impl](MenuItemKind kind) {
        if (impl->window) impl->window->edit(kind);
    });
    if (!built) return std::unexpected(built.error());
    // Copied while `built` is still whole, because the next step moves it into the window. The
    // shared pointers refer to the same check items on both sides.
    std::vector<std::pair<std::string, std::shared_ptr<CheckItem>>> checks(built->checks.begin(),
                                                                           built->checks.end());
    impl->window->show_menu(std::move(*built));
    return checks;
}

bool Application::restart_requested() const {
    return m_impl->restart;
}

}  // namespace corvane::shell
