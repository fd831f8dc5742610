// Part of the window's web process module (web_module.cpp). JavaScriptCore
// there collects its old generation only when the page allocates enough to ask
// for it: a page that has closed its tabs, or whose scrollback garbage grows
// slower than its thresholds, keeps hundreds of megabytes it no longer uses, and
// WebKitGTK has no call for a collection from the program's side. So the process
// looks at its own resident size and CPU time every few seconds and collects when
// it has grown by a bound since the last collection, or when the page is quiet
// after work or has not collected for a while.

#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <glib.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include "web_module.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Exported by JavaScriptCore but not declared in its installed headers: a full
// collection, now, of the heap the context belongs to. Looked up at run time,
// so an engine without it still loads the module (and its output path); the
// page then collects on the engine's own schedule.
using CollectNow = void (*)(JSContextRef);
CollectNow collect_now = nullptr;
// Likewise the engine's own allocator's call that gives its free pages back to
// the system (what the engine does under memory pressure); malloc_trim reaches
// only glibc's heap. Optional: without it freed pages go back in the
// allocator's own time.
using ReleaseFreeMemory = void (*)();
ReleaseFreeMemory release_free_memory = nullptr;

constexpr guint tick_seconds = 10;
// Growth of the resident size since the last collection that asks for one.
constexpr long growth_bound = 64L << 20;
// CPU time within one tick under which the page is quiet; CPU time since the
// last collection that counts as work worth cleaning up after, and the time
// after which a quiet page collects anyway (a closed tab costs little CPU but
// leaves its whole scrollback behind).
constexpr double quiet_seconds = 1.0;
constexpr double work_seconds = 2.0;
constexpr gint64 quiet_collect_after = 120 * G_USEC_PER_SEC;

struct State {
    WebKitWebExtension* extension = nullptr;
    guint64 page = 0;
    long rss_after = 0;     // lowest resident bytes since the last collection
    double cpu_after = 0;   // process CPU seconds then
    gint64 when_after = 0;  // and the monotonic time
    double cpu_last_tick = 0;
};

State state;

long resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

double cpu_seconds() {
    unsigned long utime = 0, stime = 0;
    if (FILE* f = std::fopen("/proc/self/stat", "r")) {
        // Fields 14 and 15, after the command in parentheses (which may hold spaces).
        char buf[1024];
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        buf[n] = '\0';
        std::fclose(f);
        if (const char* p = std::strrchr(buf, ')'))
            std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void collect(WebKitWebPage* page) {
    // The deprecated calls are the ones that reach the page's own JSContextRef.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!context) return;
    collect_now(context);
    malloc_trim(0);
    if (release_free_memory) release_free_memory();
}

gboolean tick(gpointer) {
    WebKitWebPage* page = state.page ? webkit_web_extension_get_page(state.extension, state.page) : nullptr;
    if (!page) return G_SOURCE_CONTINUE;
    const long rss = resident_bytes();
    const double cpu = cpu_seconds();
    // Freed pages go back to the system some time after a collection: the bound
    // counts from the lowest size since.
    state.rss_after = std::min(state.rss_after, rss);
    const bool grown = rss - state.rss_after >= growth_bound;
    const bool quiet = cpu - state.cpu_last_tick < quiet_seconds;
    const bool due = cpu - state.cpu_after >= work_seconds ||
                     g_get_monotonic_time() - state.when_after >= quiet_collect_after;
    state.cpu_last_tick = cpu;
    if (!grown && !(quiet && due)) return G_SOURCE_CONTINUE;
    collect(page);
    state.rss_after = resident_bytes();
    state.cpu_after = state.cpu_last_tick = cpu_seconds();
    state.when_after = g_get_monotonic_time();
    return G_SOURCE_CONTINUE;
}

}  // namespace

namespace corvane::web_module {

void start_collector(WebKitWebExtension* extension) {
    collect_now =
        reinterpret_cast<CollectNow>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
    if (!collect_now) {
        g_message(
            "corvane: the engine offers no collection on demand; the page collects on its own schedule");
        return;
    }
    state.extension = extension;
    g_signal_connect(extension, "page-created",
                     G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                         // The window has one page.
                         state.page = webkit_web_page_get_id(page);
                     }),
                     nullptr);
    state.rss_after = resident_bytes();
    state.cpu_after = state.cpu_last_tick = cpu_seconds();
    state.when_after = g_get_monotonic_time();
    release_free_memory =
        reinterpret_cast<ReleaseFreeMemory>(dlsym(RTLD_DEFAULT, "_ZN3WTF27releaseFastMallocFreeMemoryEv"));
    g_timeout_add_seconds(tick_seconds, tick, nullptr);
}

}  // namespace corvane::web_module
