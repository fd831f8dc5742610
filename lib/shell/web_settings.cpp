#include "shell/web_settings.hpp"

#include <system_error>

namespace corvane::shell {

namespace {

// The web process's memory budget, in MB, and the shares of it at which the
// engine starts to give memory back.
constexpr guint web_memory_limit_mb = 1000;
constexpr double web_memory_conservative = 0.3;
constexpr double web_memory_strict = 0.5;
constexpr double web_memory_poll_seconds = 10;

}  // namespace

bool has_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

void tune_web_context(WebKitWebContext* context) {
    // One local page served from the program itself: there is nothing for a page
    // or resource cache to keep, so the engine may keep its caches at the minimum.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The web process's own module, from beside the program (main/web_module.cpp):
    // terminal output as bytes, and collections when the page would keep its
    // garbage. Without it the window still runs, output coming as base64.
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    const std::filesystem::path dir = exe.parent_path().parent_path() / "lib" / "corvane" / "web-extensions";
    if (std::filesystem::is_directory(dir, ec))
        webkit_web_context_set_web_extensions_directory(context, dir.c_str());
}

WebKitWebContext* new_web_context() {
    // The engine frees memory (a full collection, its caches, freed pages back
    // to the system) when its web process grows past a share of this limit;
    // by default the limit is 3 GB, so a page holding a few full scrollbacks
    // and the garbage of their output grew past a gigabyte before it did.
    // Above the conservative share it releases in the background; above the
    // strict one, at once. Nothing is ever killed (no kill threshold).
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(memory, web_memory_limit_mb);
    webkit_memory_pressure_settings_set_conservative_threshold(memory, web_memory_conservative);
    webkit_memory_pressure_settings_set_strict_threshold(memory, web_memory_strict);
    webkit_memory_pressure_settings_set_poll_interval(memory, web_memory_poll_seconds);
    auto* context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    return context;
}

void tune_web_view(WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    // Without a GPU, accelerated compositing runs through software OpenGL: much
    // more memory in the web process and a slower first paint, for nothing the
    // interface needs. With a GPU the engine's default stays (the terminal's WebGL
    // renderer wants it).
    if (has_render_node()) return;
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Nor WebGL: without a GPU it is drawn on the CPU and read back every
    // frame. The terminal's WebGL renderer then costs the web process twice the
    // CPU of its default renderer per megabyte of output and falls behind it
    // once the session's own work shares the cores; the terminal falls back
    // to the default renderer when WebGL is refused.
    webkit_settings_set_enable_webgl(settings, FALSE);
}

}  // namespace corvane::shell
