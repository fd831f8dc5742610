#pragma once

// How the window's web engine is configured, in one place, so the start-up
// floor measured beside the program runs with exactly the same settings.

#include <webkit2/webkit2.h>

namespace corvane::shell {

// Settings of the web context (shared by every view made from it).
void tune_web_context(WebKitWebContext* context);

// Settings of one web view.
void tune_web_view(WebKitWebView* view);

}  // namespace corvane::shell
