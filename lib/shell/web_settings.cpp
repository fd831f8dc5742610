#include "shell/web_settings.hpp"

namespace corvane::shell {

void tune_web_context(WebKitWebContext*) {
}

void tune_web_view(WebKitWebView* view) {
    webkit_settings_set_enable_javascript(webkit_web_view_get_settings(view), TRUE);
}

}  // namespace corvane::shell
