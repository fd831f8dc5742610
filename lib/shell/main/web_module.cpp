// The module the window loads into its web process. Built without the
// program's sanitizers: the web process carries none.

#include "web_module.hpp"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    corvane::web_module::start_collector(extension);
    corvane::web_module::start_output(extension);
}
