// The desktop application: start-up, the window and the event loop.

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string_view>
#include <vector>

#include "app/app_context.hpp"
#include "app/cloud/cloud_state.hpp"
#include "app/commands.hpp"
#include "app/core_setup.hpp"
#include "app/deep_link.hpp"
#include "app/exit_state.hpp"
#include "app/main/large_buffers.hpp"
#include "app/menu.hpp"
#include "app/pcap/live_capture.hpp"
#include "app/settings/resolvers.hpp"
#include "core/errno_text.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "shell/application.hpp"
#include "shell/dialogs.hpp"
#include "shell/main_thread.hpp"
#include "shell/opener.hpp"
#include "shell/reply.hpp"

// GTK, GLib, fontconfig and WebKit keep process-lifetime allocations they never
// free; the leak checker of sanitizer builds reports only this program's own.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
           "leak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\nleak:libfontconfig\nleak:libpango\n"
           "leak:libcairo\nleak:libharfbuzz\nleak:libatk\nleak:libatk-bridge\nleak:libdbus\nleak:libsoup-3."
           "0\n"
           "leak:libgdk_pixbuf\nleak:libEGL\nleak:libGL\nleak:libX11\nleak:libepoxy\nleak:libicu\n";
}

#ifdef CORVANE_UBSAN_SUPPRESSIONS
// A check that fires inside WebKit's own objects is suppressed by name; the file says why.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" CORVANE_UBSAN_SUPPRESSIONS;
}
#endif

namespace {

using namespace corvane;

struct Options {
    bool automation = false;    // test builds: WebDriver may drive the window
    bool open_session = false;  // test builds: a session stand-in holds back quitting
    bool fail_context = false;  // test builds: building the context throws
    std::vector<char*> argv;    // what remains for the shell
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 0; i < argc; ++i) {
        [[maybe_unused]] std::string_view a = argv[i];
#ifdef CORVANE_TEST_HOOKS
        if (i > 0 && a == "--automation") {
            o.automation = true;
            continue;
        }
        if (i > 0 && a == "--test-open-session") {
            o.open_session = true;
            continue;
        }
        if (i > 0 && a == "--test-fail-context") {
            o.fail_context = true;
            continue;
        }
#endif
        o.argv.push_back(argv[i]);
    }
    o.argv.push_back(nullptr);
    return o;
}

// Builds the application context on a thread of its own with an 8 MiB stack. Any
// failure there ends the process with status 101.
app::AppContext build_context(bool fail) {
    struct Job {
        bool fail;
        app::AppContext context;
        bool ok = false;
    } job{fail, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            pthread_setname_np(pthread_self(), "corvane-context");
            try {
                if (j->fail) throw std::runtime_error("test hook: context construction fails");
                const auto origins = app::cloud::configured_origins();
                j->context = app::generated_context({origins.api, origins.web});
                j->ok = true;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "corvane: building the application context failed: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "corvane: building the application context failed\n");
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", core::errno_text(rc).c_str());
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!job.ok) {
        std::fprintf(stderr, "corvane: the generated application context panicked during its creation\n");
        std::exit(101);
    }
    return std::move(job.context);
}

// Events go to the page, and deep links also to their in-process listener.
class DesktopEvents final : public app::EventSink {
public:
    DesktopEvents(app::StateRegistry& states, rt::Runtime& runtime) : m_states(states), m_runtime(runtime) {}
    void attach(shell::Application* shell) { m_shell.store(shell); }

    void emit(std::string_view event, const Json& payload) override {
        if (auto* shell = m_shell.load()) shell->emit(event, payload);
        if (event == app::deep_link_event)
            if (auto listener = m_states.get<app::DeepLinkListener>())
                listener->on_event(payload, m_runtime.executor());
    }

    // Terminal output: `taken` runs once the page has taken the event (its
    // bytes are in the emulator), and the bridge keeps only a few untaken, so
    // a slow page holds the session instead of a queue growing.
    void emit_paced(std::string_view event, const Json& payload, Taken taken) override {
        if (auto* shell = m_shell.load())
            shell->emit_paced(event, payload, std::move(taken));
        else
            taken();
    }
    void emit_output(std::string_view event, std::string_view session_id, std::string bytes,
                     Taken taken) override {
        if (auto* shell = m_shell.load())
            shell->emit_output(event, session_id, std::move(bytes), std::move(taken));
        else
            taken();
    }

private:
    app::StateRegistry& m_states;
    rt::Runtime& m_runtime;
    // Runtime tasks may emit while the loop ends and the shell goes away.
    std::atomic<shell::Application*> m_shell = nullptr;
};

// A session that never ends, for the quit tests.
struct StandInSession final : app::OpenWork {
    bool has_open_work() const override { return true; }
};

int run(int argc, char** argv) {
    app::keep_large_buffers_on_heap();
    core::log::init(app::settings::resolve_file_logging());
    const bool strict_tls = app::settings::resolve_strict_tls();
    CORVANE_LOG_INFO("app::main", "configuring cloud TLS trust", field("strict_tls", strict_tls));

    Options options = parse_options(argc, argv);
    // The runtime outlives the states: their sessions hold tasks on its executor.
    rt::Runtime runtime;
    app::StateRegistry states;
    DesktopEvents events(states, runtime);
    std::atomic<shell::Application*> shell_ptr = nullptr;
    app::AppHandle handle(
        events,
        [&shell_ptr](int code) {
            if (auto* s = shell_ptr.load()) s->request_exit(code);
        },
        &shell::open_local_path,
        [](std::string folder, std::string name,
           std::move_only_function<void(app::AppHandle::SaveAnswer)> answer) {
            // The dialog lives on the main loop; its one reply comes back there.
            auto pending = std::make_shared<decltype(answer)>(std::move(answer));
            shell::post([folder = std::move(folder), name = std::move(name), pending] {
                Json args = Json::object();
                args["defaultPath"] = (std::filesystem::path(folder) / name).string();
                shell::show_file_dialog(
                    nullptr, shell::FileDialogKind::save, args, [pending](std::expected<Json, Json> reply) {
                        if (!reply)
                            (*pending)(std::unexpected(reply.error().is_string()
                                                           ? reply.error().get<std::string>()
                                                           : reply.error().dump()));
                        else if (reply->is_string())
                            (*pending)(std::optional<std::string>(reply->get<std::string>()));
                        else
                            (*pending)(std::optional<std::string>());
                    });
            });
        });
    app::Dispatcher dispatcher(app::command_table(), {&states, &handle, &runtime});

    app::AppContext context = build_context(options.fail_context);

    shell::ShellConfig config;
    config.app_id = std::string(app::product_identifier);
    config.version = std::string(app::product_version);
    config.asset_scheme = std::string(app::asset_scheme);
    config.content_security_policy = context.content_security_policy;
    config.opener_allow_list = context.opener_allow_list;
    config.window = {context.window.title, context.window.width, context.window.height,
                     context.window.min_width, context.window.min_height};
    config.assets = shell::embedded_assets();
    config.updater = {context.updater.endpoint, context.updater.public_key};
    config.automation = options.automation;

    shell::ShellCallbacks callbacks;
    shell::Application* shell = nullptr;
    // The inventory, the policy folders and the keyring probe are read on a thread
    // of their own while the toolkit makes the window and the web engine starts;
    // setup then only waits for them. A second instance never gets this far.
    std::future<std::expected<app::AppState, std::string>> app_state;
    callbacks.started = [&] { app_state = std::async(std::launch::async, app::build_app_state); };
    callbacks.setup = [&]() -> std::expected<void, std::string> {
        TRY(app::install_core_state(states, runtime, handle,
                                    app_state.valid() ? app_state.get() : app::build_app_state()));
        if (options.open_session)
            states.get<app::OpenWorkRegistry>()->add(std::make_shared<StandInSession>());
        auto menu = TRY(app::menu::install([&](const std::vector<shell::MenuSpec>& menus) {
            return shell->set_menu(menus,
                                   [&](const std::string& id) { app::menu::forward_menu_event(handle, id); });
        }));
        states.manage(std::make_shared<app::MenuState>(std::move(menu)));
        // What start-up read and parsed (file texts, parse trees, the keyring
        // probe's messages) is freed by now, much of it in the start-up thread's
        // own malloc arena: give those pages back rather than hold them idle.
        malloc_trim(0);
        return {};
    };
    callbacks.invoke = [&](std::string cmd, Json args, shell::Reply reply) {
        app::IpcCall call;
        call.cmd = std::move(cmd);
        // The readers visit an object's keys in byte order: they take the arguments sorted.
        call.args = JsonInput(args);
        // The responder answers once: with a value, or, for a listing the core
        // writes as text (the device list), with that text, which reaches the page
        // without a tree of every row built and dumped again.
        auto page = std::make_shared<shell::Reply>(std::move(reply));
        app::Responder::TextFn text;
        if (page->takes_text())
            text = [page](std::string json) { (*page)(shell::JsonText::ours(std::move(json))); };
        call.responder = app::Responder(
            [page](app::IpcResult r) {
                if (r)
                    (*page)(std::move(*r));
                else
                    (*page)(std::unexpected(Json(std::move(r.error()))));
            },
            std::move(text));
        const std::string name = call.cmd;
        if (!dispatcher.invoke_handler(std::move(call)))
            call.responder.reply(std::unexpected(app::unknown_command_text(name)));
    };
    callbacks.second_instance = [&](std::vector<std::string> args) {
        app::on_second_instance(handle, args, [&] { shell->present_main_window(); });
    };
    callbacks.should_block_exit = [&] { return app::should_block_exit(states); };
    callbacks.exit_blocked = [&] { handle.emit(app::confirm_quit_event, Json(nullptr)); };
    // No tcpdump outlives the program: every recording capture is stopped before exit.
    callbacks.exiting = [&] {
        if (auto captures = states.get<app::pcap::PcapState>()) app::pcap::stop_all(*captures);
    };

    shell::Application application(std::move(config), std::move(callbacks));
    shell = &application;
    shell_ptr = &application;
    events.attach(&application);

    const int code = application.run(static_cast<int>(options.argv.size()) - 1, options.argv.data());
    const bool restart = application.restart_requested();
    events.attach(nullptr);
    shell_ptr = nullptr;
    runtime.shutdown();
    if (restart) {
        core::log::shutdown();
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "corvane: restart failed: %s\n", core::errno_text(errno).c_str());
        return 1;
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane: start-up failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "corvane: start-up failed\n");
    }
    return 101;
}
