#pragma once

// The queue of events for the page: held while no document has loaded, then
// run in emission order. Main thread.

#include <webkit2/webkit2.h>
#include <deque>
#include <string>

namespace corvane::shell {

class PageEvents {
public:
    // Events go into `view` once its document has loaded; nullptr holds them.
    void attach(WebKitWebView* view);
    void on_load_changed(WebKitLoadEvent event);
    // Runs one event script (event_script()) now or when the page is ready.
    void deliver(std::string script);

private:
    void run(const std::string& script);

    WebKitWebView* m_view = nullptr;  // owned by the window
    bool m_ready = false;
    std::deque<std::string> m_pending;
};

}  // namespace corvane::shell
