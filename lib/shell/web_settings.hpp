#pragma once

// How the window's web engine is configured, in one place, so the start-up
// floor measured beside the program runs with exactly the same settings.

#include <webkit2/webkit2.h>
#include <filesystem>

namespace corvane::shell {

// Whether the machine has a GPU that renders: a DRM render node in `dri`.
// Without one, OpenGL is the CPU emulating a GPU.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// Settings of the web context (shared by every view made from it).
void tune_web_context(WebKitWebContext* context);

// A web context with the window's memory budget for its web process (set only
// when a context is made); tune it as well.
WebKitWebContext* new_web_context();

// Settings of one web view.
void tune_web_view(WebKitWebView* view);

}  // namespace corvane::shell
