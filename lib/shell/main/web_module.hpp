#pragma once

// The pieces of the module the window loads into its web process.

#include <webkit2/webkit-web-extension.h>

namespace corvane::web_module {

// Collects the page's garbage when the engine would not (web_collector.cpp).
void start_collector(WebKitWebExtension* extension);
// Hands terminal output to the page as bytes (web_output.cpp).
void start_output(WebKitWebExtension* extension);

}  // namespace corvane::web_module
