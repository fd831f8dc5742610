#include "shell/main_thread.hpp"

#include <glib.h>
#include <atomic>
#include <thread>

namespace corvane::shell {

namespace {
std::atomic<std::thread::id> g_main_thread{};

gboolean run_once(gpointer data) {
    auto* fn = static_cast<std::move_only_function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
    delete static_cast<std::move_only_function<void()>*>(data);
}
}  // namespace

void mark_main_thread() {
    g_main_thread.store(std::this_thread::get_id());
}

bool is_main_thread() {
    return g_main_thread.load() == std::this_thread::get_id();
}

void post(std::move_only_function<void()> fn) {
    auto* boxed = new std::move_only_function<void()>(std::move(fn));
    // An idle source of default priority: ordered with the loop's other work, and
    // never run inline, so a posting caller keeps its own order of events.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, boxed, destroy);
}

}  // namespace corvane::shell
